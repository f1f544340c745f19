/*
 * Decides whether colouring is allowed and how many colours a terminal type has. The first answer
 * rests on standard input and the path of the running program, both remembered after the first
 * check. The second comes from a table of known types, then from infocmp, then from a number in
 * the type's name, and is remembered per type. The two caches are separate: _clear_cache() empties
 * the first, _reset_max_colors_cache() restores the second.
 */
#include "output/terminal.h"

// Must stand before pcre2.h, which uses it to map the generic pcre2_ names to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <vector>

#include "saferun/object.h"

namespace Zembra::Terminal {

namespace {

// These types are answered without starting infocmp. std::less<> lets a string_view be looked up
// without building a string.
const std::map<std::string, std::optional<int>, std::less<>> kSeedDepths = {
    {"xterm", 8},           {"xterm-color", 8},      {"putty", 8},
    {"xterm-16color", 16},  {"xterm-256color", 256}, {"xterm-24", 256},
};

std::optional<bool> cached_stdin_is_tty;
std::optional<bool> cached_program_is_zembra;
bool init_done = false;
std::map<std::string, std::optional<int>, std::less<>> depth_cache = kSeedDepths;

// ncurses 6.4 writes numbers of 256 and above in hexadecimal: max_colors#0x100.
constexpr const char* kMaxColorsPattern = R"(max_colors#(0[xX][0-9a-fA-F]+|\d+))";
constexpr const char* kNameDepthPattern = R"((\d+)color)";

// Returns group 1 of the first match. A pattern that does not compile counts as no match.
std::optional<std::string> first_capture(const char* pattern, std::string_view s) {
  int err = 0;
  PCRE2_SIZE off = 0;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, 0,
                                 &err, &off, nullptr);
  if (!re) return std::nullopt;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
  std::optional<std::string> out;
  // A result of 2 or more means group 1 was set; its bounds are ov[2] and ov[3], as ov[0] and
  // ov[1] hold the whole match.
  if (pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0, md, nullptr) >= 2) {
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    out = std::string(s.substr(ov[2], ov[3] - ov[2]));
  }
  pcre2_match_data_free(md);
  pcre2_code_free(re);
  return out;
}

// "0x100" is read after its prefix in base 16 and gives 256; "256" is read in base 10.
std::optional<int> to_count(const std::string& digits) {
  const bool hex = digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
  errno = 0;
  char* end = nullptr;
  unsigned long v = std::strtoul(digits.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
  // errno catches a number too big for unsigned long, *end catches leftover characters, and
  // INT_MAX guards the cast.
  if (errno || !end || *end || v > INT_MAX) return std::nullopt;
  return static_cast<int>(v);
}

// Runs infocmp (no shell, a time limit) and answers what it printed.
std::optional<std::string> capture_infocmp(std::string_view term) {
  try {
    SafeRun::Object run({
        .program = INFOCMP_BIN,
        .args = {INFOCMP_SWITCHES[0], INFOCMP_SWITCHES[1], "--", std::string(term)},
        .timeout = INFOCMP_TIMEOUT_SECONDS,
    });
    if (run.timed_out() || !run.stdout_r()) return std::nullopt;
    return run.stdout();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool program_runs_from_interpreter_dir() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the view below is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return false;
  std::string_view exe(buf, static_cast<size_t>(n));
  // An empty INTERPRETER_DIR would be a prefix of every path, so it is ruled out first.
  return !INTERPRETER_DIR.empty() && exe.substr(0, INTERPRETER_DIR.size()) == INTERPRETER_DIR;
}

}  // namespace

void _clear_cache() {
  cached_stdin_is_tty.reset();
  cached_program_is_zembra.reset();
}

void _init_once() {
  if (init_done) return;
  _clear_cache();
  if (!_disable_init_once) init_done = true;
}

void _reset_max_colors_cache() { depth_cache = kSeedDepths; }

int it_is_safe_to_colorize() {
  _init_once();
  // Descriptor 0 is tested, not the one being written to. Without a terminal there, the program
  // path is not looked up.
  if (!cached_stdin_is_tty) cached_stdin_is_tty = ::isatty(0) == 1;
  if (!*cached_stdin_is_tty) return 0;
  if (!cached_program_is_zembra) cached_program_is_zembra = program_runs_from_interpreter_dir();
  return *cached_program_is_zembra ? 1 : 0;
}

bool _is_valid_terminal_name(std::string_view term) {
  if (term.empty() || term.size() > 128 || term[0] == '-') return false;
  for (char c : term) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<int> _parse_infocmp_max_colors(std::string_view output) {
  auto digits = first_capture(kMaxColorsPattern, output);
  if (!digits) return std::nullopt;
  return to_count(*digits);
}

std::optional<int> _run_infocmp_to_get_max_colors(std::string_view term) {
  // The type comes from the environment: it reaches infocmp only when it
  // is a plain terminal name, and after "--".
  if (!_is_valid_terminal_name(term)) return std::nullopt;
  auto output = capture_infocmp(term);
  if (!output) return std::nullopt;
  return _parse_infocmp_max_colors(*output);
}

std::optional<int> get_max_colors_for_terminal(std::string_view term) {
  if (term.empty()) return std::nullopt;
  if (auto it = depth_cache.find(term); it != depth_cache.end()) return it->second;
  std::optional<int> depth = _run_infocmp_to_get_max_colors(term);
  if (!depth) {
    // When infocmp gives no number, a name such as "screen-256color" still yields 256.
    if (auto digits = first_capture(kNameDepthPattern, term)) depth = to_count(*digits);
  }
  // A missing answer is stored as well, so an unknown type does not start infocmp on every call.
  depth_cache.emplace(std::string(term), depth);
  return depth;
}

}  // namespace Zembra::Terminal
