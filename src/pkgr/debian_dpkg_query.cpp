/*
 * Asks dpkg-query for installed versions and returns them under the names the caller used. query
 * builds the command, and _format_query_response reads the answer line by line, keeps the lines
 * whose state counts as installed, and collects them in Versions. Versions joins the texts only at
 * the end, once every architecture has been seen.
 */
#include "pkgr/debian_dpkg_query.h"

#include <algorithm>

#include "pkgr/text.h"

namespace Zembra::Binaries::Debian {

std::string DpkgQuery::_get_format_string() const { return kFormat; }

bool DpkgQuery::is_installed_state(std::string_view state) {
  // Two characters are accepted because the blank flag is lost when the line is trimmed and split:
  // "ii " arrives as "ii".
  if (state.size() < 2 || state.size() > 3) return false;
  // "hi" passes, held but installed; "rc" fails, because c is no installed status although r is a
  // wanted letter.
  if (kWantedLetters.find(state[0]) == std::string_view::npos ||
      kInstalledStatus.find(state[1]) == std::string_view::npos)
    return false;
  return state.size() == 2 || kErrorFlags.find(state[2]) != std::string_view::npos;
}

std::map<std::string, std::string> DpkgQuery::query(const std::vector<std::string>& names) {
  Role::refuse_option_like(names, "package");
  std::vector<std::string> words{kShow, kFormatOption + _get_format_string(), kEndOfOptions};
  words.insert(words.end(), names.begin(), names.end());
  // The exit status is ignored, since one unknown name makes dpkg-query fail while it still prints
  // the lines of the others.
  return _format_query_response(cmd(words).output, names, with_arch_suffix());
}

std::vector<std::string> DpkgQuery::_asked_names(const std::vector<std::string>& names, const std::string& package,
                                                 const std::string& arch) {
  std::vector<std::string> out;
  // For bash of amd64, the names "bash" and "bash:amd64" both come back, so one line can fill two
  // keys; for i386 only "bash" would.
  for (const auto& n : names)
    if (n == package || n == package + kArchSeparator + arch) out.push_back(n);
  if (out.empty()) out.push_back(package);
  return out;
}

void DpkgQuery::Versions::add(const std::string& key, const std::string& arch, const std::string& text) {
  // A reference into found_, so the changes below stay; it also creates the entry on a key's first
  // use.
  auto& list = found_[key];
  for (auto& [a, t] : list)
    if (a == arch) {
      t = text;
      return;
    }
  list.emplace_back(arch, text);
}

std::map<std::string, std::string> DpkgQuery::Versions::map() const {
  std::map<std::string, std::string> out;
  for (const auto& [key, list] : found_) {
    std::vector<std::string> texts;
    // Versions 1.2 and 1.2 give "1.2"; 1.2 and 1.3 give "1.2, 1.3", in the order the architectures
    // were first added.
    for (const auto& [arch, text] : list)
      if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(text);
    out[key] = Pkgr::join(texts, kVersionsSeparator);
  }
  return out;
}

std::map<std::string, std::string> DpkgQuery::_format_query_response(const std::string& output,
                                                                     const std::vector<std::string>& names,
                                                                     bool with_arch) {
  Versions out;
  for (const auto& raw : Pkgr::split_lines(output)) {
    const std::string line = Pkgr::rtrim(raw);
    if (line.find(kNoPackagesFound) != std::string::npos) continue;
    if (line.starts_with(Role::Cmd::kSeparator)) continue;
    if (line.find(kToolPrefix) != std::string::npos) continue;
    // "NAME:ARCH VERSION STATE": the state closes the line.
    auto fields = Pkgr::split_ws(line);
    // A package without a version leaves only two fields and is dropped by the count.
    if (fields.size() < 3 || !is_installed_state(fields.back())) continue;
    // Without a colon the position is npos, and the substr below then keeps the whole field as the
    // name.
    const size_t colon = fields[0].rfind(kArchSeparator);
    const std::string package = fields[0].substr(0, colon);
    const std::string arch = colon == std::string::npos ? "" : fields[0].substr(colon + 1);
    if (with_arch) {
      out.add(fields[0], arch, fields[1]);
    } else {
      for (const auto& key : _asked_names(names, package, arch)) out.add(key, arch, fields[1]);
    }
  }
  return out.map();
}

}  // namespace Zembra::Binaries::Debian
