#pragma once
#include "low/low.h"
namespace Mid { std::string name(); }
