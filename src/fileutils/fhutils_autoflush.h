// Zembra::FHUtils::Autoflush: flush a handle after every write from now on.
#pragma once

#include <cstdio>
#include <ostream>

namespace Zembra::FHUtils::Autoflush {

void enable(std::FILE* stream);
void enable(std::ostream& stream);

}  // namespace Zembra::FHUtils::Autoflush
