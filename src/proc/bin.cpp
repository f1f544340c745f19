#include "proc/bin.h"

#include <fcntl.h>

#include "proc/proc_fs.h"
#include "proc/ps_parser.h"

namespace Zembra::Proc::Bin {

std::string getbin(std::string_view pid) {
  if (!ProcFs::is_pid_name(pid)) return {};
  std::string base = PsParser::PROC_PATH + "/" + std::string(pid) + "/";
  auto target = ProcFs::read_link_at(AT_FDCWD, (base + "exe").c_str());
  if (!target) target = ProcFs::read_link_at(AT_FDCWD, (base + kSecondLink).c_str());
  if (!target) return {};
  return target->substr(0, target->find_first_of(" \t\n\r\f\v"));
}

std::string getbin(pid_t pid) {
  if (pid <= 0) return {};
  return getbin(std::to_string(pid));
}

}  // namespace Zembra::Proc::Bin
