#pragma once
#include <string>
namespace Low { std::string name(); }
