#include "fileutils/fhutils_tiny.h"

namespace Zembra::FHUtils::Tiny {

namespace {

int same_descriptor(int a, int b) { return a != 0 && a != -1 && a == b ? 1 : 0; }

}  // namespace

int are_same(std::FILE* a, std::FILE* b) {
  if (a == b) return 1;
  if (!a || !b) return 0;
  return same_descriptor(::fileno(a), ::fileno(b));
}

int are_same(const FileUtils::Fd& a, const FileUtils::Fd& b) {
  if (&a == &b) return 1;
  return same_descriptor(a.get(), b.get());
}

std::string to_bitmask(const std::vector<int>& fds) {
  std::string mask;
  for (int fd : fds) {
    if (fd < 0) continue;
    size_t byte = static_cast<size_t>(fd) / 8;
    if (mask.size() <= byte) mask.resize(byte + 1, '\0');
    mask[byte] = static_cast<char>(static_cast<unsigned char>(mask[byte]) | (1u << (fd % 8)));
  }
  return mask;
}

}  // namespace Zembra::FHUtils::Tiny
