// Zembra::FileUtils::LinkTest: is a path a symbolic link, another node, or absent?
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Zembra::FileUtils::LinkTest {

inline constexpr std::string_view kLink = "link";
inline constexpr std::string_view kNotLink = "not_link";

// kLink, kNotLink, or nothing for an absent path; any other error raises.
std::optional<std::string> get_type(const std::string& path);

}  // namespace Zembra::FileUtils::LinkTest
