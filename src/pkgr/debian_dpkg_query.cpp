#include "pkgr/debian_dpkg_query.h"

#include "pkgr/text.h"

namespace Zembra::Binaries::Debian {

std::string DpkgQuery::_get_format_string() const {
  return std::string(kFormatHead) + (with_arch_suffix() ? kFormatArch : "") + kFormatTail;
}

bool DpkgQuery::is_installed_state(std::string_view state) {
  if (state.size() < 2 || state.size() > 3) return false;
  if (kWantedLetters.find(state[0]) == std::string_view::npos || state[1] != kInstalledStatus) return false;
  return state.size() == 2 || kErrorFlags.find(state[2]) != std::string_view::npos;
}

std::map<std::string, std::string> DpkgQuery::query(const std::vector<std::string>& names) {
  Role::refuse_option_like(names, "package");
  std::vector<std::string> words{kShow, kFormatOption + _get_format_string(), kEndOfOptions};
  words.insert(words.end(), names.begin(), names.end());
  return _format_query_response(cmd(words).output);
}

std::map<std::string, std::string> DpkgQuery::_format_query_response(const std::string& output) {
  std::map<std::string, std::string> out;
  for (const auto& raw : Pkgr::split_lines(output)) {
    const std::string line = Pkgr::rtrim(raw);
    if (line.find(kNoPackagesFound) != std::string::npos) continue;
    if (line.starts_with(Role::Cmd::kSeparator)) continue;
    if (line.find(kToolPrefix) != std::string::npos) continue;
    // "NAME VERSION STATE": the state closes the line.
    auto fields = Pkgr::split_ws(line);
    if (fields.size() < 3 || !is_installed_state(fields.back())) continue;
    out[fields[0]] = fields[1];
  }
  return out;
}

}  // namespace Zembra::Binaries::Debian
