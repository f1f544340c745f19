#include "services/validate_service.h"

namespace Zembra::Validate::Service {

int is_valid(std::string_view name) {
  if (name.empty() || name.front() == '-') return 0;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return 0;
  }
  return 1;
}

}  // namespace Zembra::Validate::Service
