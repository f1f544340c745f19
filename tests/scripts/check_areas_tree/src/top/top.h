#pragma once
#include <string>
namespace Top { std::string name(); }
