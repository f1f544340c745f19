#include "top/top.h"
#include "low/low.h"
#include "mid/mid.h"
namespace Top { std::string name() { return Mid::name() + Low::name(); } }
