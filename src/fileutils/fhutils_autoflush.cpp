#include "fileutils/fhutils_autoflush.h"

namespace Zembra::FHUtils::Autoflush {

void enable(std::FILE* stream) {
  if (!stream) return;
  std::fflush(stream);
  std::setvbuf(stream, nullptr, _IONBF, 0);
}

void enable(std::ostream& stream) {
  stream.flush();
  stream.setf(std::ios_base::unitbuf);
}

}  // namespace Zembra::FHUtils::Autoflush
