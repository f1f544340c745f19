// Zembra::IONice: the I/O scheduling class and level of this process, set
// through the system's ionice tool run on our own pid.  Only root changes
// the class; class 0 ("keep"), and any class asked for by another user,
// keeps the current class: it is read first and passed with the level (the
// tool on its own would set best-effort).  The idle class has no levels: it
// is passed without one.
#pragma once

#include <optional>
#include <string>

namespace Zembra::IONice {

// The tool; unset: looked up among the system directories.
extern std::optional<std::string> IONICE_PATH;
// The class that reset puts back (best-effort).
inline constexpr int RESET_CLASS = 2;

// 1 when the tool exits 0, 0 otherwise (also when the class to keep could
// not be read: nothing is set then); unset when the arguments are refused
// (logged) or the tool is not executable.
std::optional<int> ionice(const std::string& io_class, const std::string& level);
std::optional<int> reset();
// The tool's report for this process, without its line end.
std::optional<std::string> get_ionice();

}  // namespace Zembra::IONice
