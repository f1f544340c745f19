#include "mid/mid.h"
namespace Mid { std::string name() { return "mid over " + Low::name(); } }
