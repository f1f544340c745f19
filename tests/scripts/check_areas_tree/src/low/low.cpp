#include "low/low.h"
#include "low.h"
namespace Low { std::string name() { return "low"; } }
