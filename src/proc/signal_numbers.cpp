#include "proc/signal_numbers.h"

namespace Zembra::Signal::Numbers {

const std::map<std::string, int, std::less<>>& SIGNAL_NUMBER() {
  static const std::map<std::string, int, std::less<>> table = {
      {"ZERO", 0},    {"HUP", 1},     {"INT", 2},    {"QUIT", 3},   {"ILL", 4},
      {"TRAP", 5},    {"ABRT", 6},    {"IOT", 6},    {"BUS", 7},    {"FPE", 8},
      {"KILL", 9},    {"USR1", 10},   {"SEGV", 11},  {"USR2", 12},  {"PIPE", 13},
      {"ALRM", 14},   {"TERM", 15},   {"STKFLT", 16}, {"CHLD", 17}, {"CLD", 17},
      {"CONT", 18},   {"STOP", 19},   {"TSTP", 20},  {"TTIN", 21},  {"TTOU", 22},
      {"URG", 23},    {"XCPU", 24},   {"XFSZ", 25},  {"VTALRM", 26}, {"PROF", 27},
      {"WINCH", 28},  {"IO", 29},     {"POLL", 29},  {"PWR", 30},   {"SYS", 31},
  };
  return table;
}

std::optional<int> number_of(std::string_view name) {
  if (name.substr(0, 3) == "SIG") name.remove_prefix(3);
  auto it = SIGNAL_NUMBER().find(name);
  if (it == SIGNAL_NUMBER().end()) return std::nullopt;
  return it->second;
}

}  // namespace Zembra::Signal::Numbers
