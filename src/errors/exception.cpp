/*
 * Creates exceptions, sorts them into kinds and turns them into text. The public factories all go
 * through Exception::make, which checks the kind against a registry shared by the whole process,
 * gives the exception its identifier and takes a stack trace unless a suppressor is alive; the
 * factory then attaches parameters, a phrase or plain text. The message is not composed at
 * creation but when a text is asked for, so parameters set later still count. Registry access goes
 * through one mutex. The trace functions are also usable on their own, either capturing addresses
 * first and rendering later, or both in one call.
 */
#include "errors/exception.h"

#include <cxxabi.h>
#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <random>

namespace Zembra {

namespace {

struct KindInfo {
  std::string parent;  // relative kind of the parent, "" for the base
  // Template whose {name} fields are filled from the exception's parameters when the message is
  // rendered.
  std::string message;
};

// Built on first use, so an exception raised while another module's statics are being initialised
// still finds its kind. The transparent comparator std::less<> lets lookups take a string_view
// without building a string. Apart from this first fill, which the language already runs only
// once, callers hold registry_mutex while they use the map.
std::map<std::string, KindInfo, std::less<>>& registry() {
  static std::map<std::string, KindInfo, std::less<>> kinds = [] {
    std::map<std::string, KindInfo, std::less<>> k;
    // The parent is stored as a name and not looked up, so the order of the entries does not
    // matter. A "::" in a kind's name creates no link either: ancestry comes from the second
    // argument alone.
    auto add = [&k](const char* kind, const char* parent, const char* msg) {
      k[kind] = KindInfo{parent, msg};
    };
    // Grouping kinds.
    add("IO", "", "An input or output operation failed: {error}");
    add("Services", "", "The service “{service}” failed.");
    // A separate kind from "Services": isa compares whole names along the registered parents, so
    // "Services::Down" is a "Services" but not a "Service".
    add("Service", "", "The service “{service}” failed.");
    add("ProcessFailed", "", "The program “{program}” failed.");
    add("Proc", "", "The process “{pid}” failed a check.");
    add("System", "", "A system requirement is not met.");
    // File and system-call failures.
    add("IO::StatError", "IO", "The system failed to obtain the status of “{path}” because of an error: {error}");
    add("IO::FcntlError", "IO", "The system failed to control a file descriptor because of an error: {error}");
    add("IO::ForkError", "IO", "The system failed to create a child process because of an error: {error}");
    add("IO::ExecError", "IO", "The system failed to run “{path}” because of an error: {error}");
    add("IO::FileOpenError", "IO", "The system failed to open the file “{path}” in mode “{mode}” because of an error: {error}");
    add("IO::FileNotFound", "IO", "The file “{path}” does not exist.");
    add("IO::FileReadError", "IO", "The system failed to read from the file “{path}” because of an error: {error}");
    add("IO::WriteError", "IO", "The system failed to write {length} bytes because of an error: {error}");
    add("IO::RenameError", "IO", "The system failed to rename “{oldpath}” to “{newpath}” because of an error: {error}");
    add("IO::FileSeekError", "IO", "The system failed to seek to position {position} (whence {whence}) in “{path}” because of an error: {error}");
    add("IO::FileTruncateError", "IO", "The system failed to truncate a file to {length} bytes because of an error: {error}");
    add("IO::FlockError", "IO", "The system failed to lock “{path}” ({operation}) because of an error: {error}");
    add("IO::DirectoryOpenError", "IO", "The system failed to open the directory “{path}” because of an error: {error}");
    add("IO::DirectoryReadError", "IO", "The system failed to read the directory “{path}” because of an error: {error}");
    add("IO::SelectError", "IO", "The system failed to wait for a file handle because of an error: {error}");
    add("IO::ReadError", "IO", "The system failed to read input because of an error: {error}");
    add("TempFileCreateError", "", "The system failed to create the temporary file “{path}” with permissions {permissions} because of an error: {error}");
    add("Timeout", "", "The operation timed out.");
    // path_suffix is no parameter. render_message derives it from "path" and leaves it empty when
    // there is no path, so the sentence reads well in both cases.
    add("JSONParseError", "", "The system failed to parse the JSON data{path_suffix}: {error}");
    add("SystemCall", "", "The system call “{name}” failed because of an error: {error}");
    // Children and processes.
    add("ProcessFailed::Signal", "ProcessFailed", "The program “{program}” ended because of signal {signal_code}.");
    add("ProcessFailed::Error", "ProcessFailed", "The program “{program}” ended with exit code {error_code}.");
    add("ProcessFailed::Timeout", "ProcessFailed", "The program “{program}” did not finish within {timeout} seconds.");
    add("Proc::Ended", "Proc", "The process “{pid}” has ended.");
    add("Proc::CommandMismatch", "Proc", "The command line of process “{pid}” (“{cmdline}”) does not match “{pattern}”.");
    add("Proc::IgnoredCommand", "Proc", "The command line of process “{pid}” (“{cmdline}”) is one to ignore.");
    add("Proc::OwnerMismatch", "Proc", "The process “{pid}” runs as user {actual_uid}, not {expected_uid}.");
    // Callers' mistakes and values.
    add("UserNotFound", "", "The user “{name}” does not exist.");
    add("ModuleLoadError", "", "The module “{module}” failed to load: {error}");
    add("InvalidParameter", "", "A parameter is invalid.");
    add("MissingParameter", "", "The parameter “{name}” is required.");
    add("ContextError", "", "The function was called in the wrong context.");
    add("Empty", "", "The value must not be empty.");
    add("Reserved", "", "“{value}” is a reserved name.");
    add("TooManyBytes", "", "“{value}” is longer than {maxlength} bytes.");
    add("InvalidCharacters", "", "“{value}” contains invalid characters: {invalid_characters}");
    add("System::RequiredRoleDisabled", "System", "The required role “{role}” is disabled.");
    add("AbstractClass", "", "A subclass of “{module}” lacks a required method.");
    add("NoSuchService", "", "The service “{service}” does not exist.");
    // Service outcomes.
    add("Services::StartError", "Services", "The service “{service}” failed to start.");
    add("Services::RestartError", "Services", "The service “{service}” failed to restart.");
    add("Services::ReloadError", "Services", "The service “{service}” failed to reload.");
    add("Services::Down", "Services", "The service “{service}” is down.");
    add("Services::Disabled", "Services", "The service “{service}” is disabled.");
    add("Services::NotConfigured", "Services", "The service “{service}” is not configured: {reason}");
    add("Services::NotInstalled", "Services", "The service “{service}” is not installed.");
    add("Services::BinaryNotFound", "Services", "The binary “{path}” of the service “{service}” is missing or not executable: {error}");
    add("Services::NotAllowed", "Services", "The service “{service}” is not allowed by this server’s profile.");
    return k;
  }();
  return kinds;
}

// Not recursive: code that holds it must not call kind_exists, isa, register_kind or
// render_message, each of which locks it again.
std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

// A count and not a flag, so that suppressors can nest: with two alive, the end of one leaves 1
// and traces stay off.
int g_suppressors = 0;

// Six random characters after the prefix. The alphabet has 32 symbols and leaves out I, O, 0 and
// 1, which are easily misread; that gives 32^6, about a billion, identifiers. Repeats are not
// checked for.
std::string make_id() {
  static const char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  static std::mt19937_64 rng{std::random_device{}() ^ static_cast<uint64_t>(::getpid())};
  std::string id = "XID ";
  // sizeof counts the terminating NUL, hence the - 1: 33 - 1 = 32 usable characters.
  for (int i = 0; i < 6; ++i) id += alphabet[rng() % (sizeof(alphabet) - 1)];
  return id;
}

// Decides whether an "error" text is an errno number. An empty text is not one, so a missing
// parameter never reaches std::stoi, which would throw on it; a sign or a space also makes the
// answer false.
bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// Relies on the GNU strerror_r, which returns the text's address. That may be a static string with
// buf left untouched, so the result must be read through s and not from buf.
std::string errno_text(int err) {
  char buf[256];
  const char* s = ::strerror_r(err, buf, sizeof buf);
  return s ? std::string(s) : std::to_string(err);
}

// Frame 0 is this function itself, so a skip of 1 starts at its caller. At most 64 frames are
// taken, counted before the skip; a skip beyond the depth gives an empty vector.
std::vector<void*> capture_stack_frames(int skip_frames) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::vector<void*> out;
  for (int i = skip_frames; i < n; ++i) out.push_back(frames[i]);
  return out;
}

namespace {

// Template arguments that only repeat the standard library's defaults.
constexpr const char* kDefaultArguments[] = {", std::char_traits<", ", std::allocator<", ", std::less<",
                                             ", std::default_delete<", ", std::hash<", ", std::equal_to<"};

// The standard library's own names for its common instances.
constexpr std::pair<const char*, const char*> kAliases[] = {
    {"std::basic_string<char>", "std::string"},
    {"std::basic_string_view<char>", "std::string_view"},
    {"std::basic_ostream<char>", "std::ostream"},
    {"std::basic_istream<char>", "std::istream"},
    {"std::basic_iostream<char>", "std::iostream"},
    {"std::basic_ostringstream<char>", "std::ostringstream"},
    {"std::basic_istringstream<char>", "std::istringstream"},
    {"std::basic_stringstream<char>", "std::stringstream"},
    {"std::basic_ofstream<char>", "std::ofstream"},
    {"std::basic_ifstream<char>", "std::ifstream"},
    {"std::basic_fstream<char>", "std::fstream"},
};

// The search resumes behind the inserted text, so a replacement that contains the searched text
// cannot loop. The searched text must not be empty.
void replace_every(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// Frames of the C and C++ runtime (the C library, the loader, libstdc++ and
// the unwinder, which an uncaught exception passes through) and of the
// start-up code that runs main.
bool is_runtime_frame(const std::string& object, const std::string& symbol) {
  // Reduces the path to its file name, as "/lib/libc.so.6" to "libc.so.6"; the prefix test below
  // then matches whatever version follows.
  std::string base = object.substr(object.rfind('/') == std::string::npos ? 0 : object.rfind('/') + 1);
  for (const char* lib : {"libc.so", "ld-linux", "libstdc++.so", "libgcc_s.so"})
    if (base.rfind(lib, 0) == 0) return true;
  // _start is linked into the program itself, so the object's name cannot reveal it and the symbol
  // has to.
  return symbol == "_start" || symbol == "__libc_start_main" || symbol == "__libc_start_call_main";
}

// Frames of the error handlers themselves (Zembra::Carp: the terminate
// handler, the fatal-error hook, the trace builder): a trace shows where
// the error came from, not how it was reported.
bool is_handler_frame(const std::string& readable) {
  return readable.rfind("Zembra::Carp::", 0) == 0;
}

}  // namespace

// The order of the steps matters, since the aliases match only the fully reduced form.
// "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >" first loses
// "__cxx11::", then both default arguments, which leaves "std::basic_string<char >"; closing the
// gap gives "std::basic_string<char>", and that becomes "std::string".
std::string readable_symbol(std::string name) {
  replace_every(name, "std::__cxx11::", "std::");
  for (const char* arg : kDefaultArguments) {
    size_t at;
    while ((at = name.find(arg)) != std::string::npos) {
      // Up to the '>' that closes this argument.
      size_t i = at + std::strlen(arg);
      // Starts at 1 because the searched text already ends in its own '<'. For ",
      // std::allocator<std::pair<int, int> >" the depth runs 1, 2, 1, 0, so the inner '>' does not
      // end the argument. Without a closing '>' the rest of the name is erased.
      int depth = 1;
      while (i < name.size() && depth > 0) {
        if (name[i] == '<') ++depth;
        if (name[i] == '>') --depth;
        ++i;
      }
      name.erase(at, i - at);
    }
  }
  replace_every(name, " >", ">");
  for (const auto& [from, to] : kAliases) replace_every(name, from, to);
  return name;
}

// Works in two passes, because whether a nameless frame is printed depends on handler frames
// further out, known only once all frames are parsed. With frames nameless, handler, nameless,
// main, last_handler is 1: the first two are dropped and the last two printed.
std::string render_stack_trace(const std::vector<void*>& frames) {
  int n = static_cast<int>(frames.size());
  // One allocated block holds the array and its strings, so a single free releases it all. On
  // failure the result is null and each frame is shown as "?".
  char** symbols = n > 0 ? ::backtrace_symbols(frames.data(), n) : nullptr;
  struct Frame {
    bool shown = false;
    bool named = false;
    bool handler = false;
    std::string line;
  };
  std::vector<Frame> rendered(static_cast<size_t>(n));
  int last_handler = -1;
  for (int i = 0; i < n; ++i) {
    Frame& f = rendered[static_cast<size_t>(i)];
    // "object(mangled+0x1f) [0x...]", "object(+0x1f) [0x...]" or "object [0x...]".
    std::string raw = symbols ? symbols[i] : "?";
    auto open = raw.find('(');
    auto close = open == std::string::npos ? std::string::npos : raw.find(')', open);
    std::string object = raw.substr(0, open == std::string::npos ? raw.find(' ') : open);
    std::string symbol, offset;
    // "prog(main+0x1f)" gives symbol "main" and offset "+0x1f"; "prog(+0x1f)" gives an empty
    // symbol, and the frame is printed as "prog+0x1f".
    if (close != std::string::npos) {
      std::string inner = raw.substr(open + 1, close - open - 1);
      auto plus = inner.rfind('+');
      symbol = inner.substr(0, plus);
      if (plus != std::string::npos) offset = inner.substr(plus);
    }
    // A skipped frame keeps its slot with shown still false, so that indexes stay comparable with
    // last_handler.
    if (is_runtime_frame(object, symbol)) continue;
    f.shown = true;
    if (!symbol.empty()) {
      int status = 0;
      // Fails with a null result for names that are not mangled, and the symbol is then used as it
      // stands. The buffer comes from malloc, hence free.
      char* dem = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
      f.line = readable_symbol(status == 0 && dem ? std::string(dem) : symbol);  // a C name such as "main"
      ::free(dem);
      f.named = true;
      f.handler = is_handler_frame(f.line);
      if (f.handler) last_handler = i;
    } else {
      // No name for this address (a function of internal linkage).
      std::string base = object.substr(object.rfind('/') == std::string::npos ? 0 : object.rfind('/') + 1);
      f.line = base + offset;
    }
  }
  ::free(symbols);
  // A handler's code without a name of its own (the part of a function that
  // the compiler moved away from its body, such as a catch block) lies
  // among the handler's named frames, which sit above the frames of the
  // error's origin: a nameless frame above the outermost handler frame is
  // the handler's.
  std::string out;
  for (int i = 0; i < n; ++i) {
    const Frame& f = rendered[static_cast<size_t>(i)];
    if (!f.shown || f.handler || (!f.named && i < last_handler)) continue;
    out += "\tat ";
    out += f.line;
    out += '\n';
  }
  return out;
}

// The extra 1 hides this function's own frame, so a skip of 1 begins at the caller.
std::string current_stack_trace(int skip_frames) {
  return render_stack_trace(capture_stack_frames(skip_frames + 1));
}

Exception::StackTraceSuppressor::StackTraceSuppressor() { ++g_suppressors; }
Exception::StackTraceSuppressor::~StackTraceSuppressor() { --g_suppressors; }

// Traces stay off only as long as the caller keeps the pointer; dropping the result ends the
// suppression at once.
std::unique_ptr<Exception::StackTraceSuppressor> Exception::get_stack_trace_suppressor() {
  return std::make_unique<StackTraceSuppressor>();
}

bool Exception::stack_traces_suppressed() { return g_suppressors > 0; }

// The parent is not checked for existence or for cycles. Replacing a message also changes what
// existing exceptions of the kind render, unless they carry their own text or what() has already
// cached it.
void Exception::register_kind(std::string kind, std::string parent_kind, std::string message) {
  std::lock_guard lock(registry_mutex());
  registry()[std::move(kind)] = KindInfo{std::move(parent_kind), std::move(message)};
}

void Exception::_reset_locale() { LocaleString::set_locale_handle(nullptr); }

bool Exception::kind_exists(std::string_view kind) {
  // The base kind has no registry entry, yet it is always valid.
  if (kind.empty()) return true;
  std::lock_guard lock(registry_mutex());
  return registry().count(kind) > 0;
}

// Taking the identifier and the trace can change errno, which the caller may still need, so it is
// restored on both ways out.
Exception Exception::make(std::string_view kind) {
  int saved_errno = errno;
  // Throws instead of returning, so the factory that was called never completes. The exception is
  // put together by hand as base kind with plain text, which needs no registry entry.
  if (!kind_exists(kind)) {
    Exception e;
    e.class_name_ = std::string(kBaseClass);
    e.raw_ = "Unknown exception kind “" + std::string(kind) + "”.";
    e.id_ = make_id();
    e.longmess_ = current_stack_trace(2);
    errno = saved_errno;
    throw e;
  }
  Exception e;
  e.class_name_ = std::string(kBaseClass);
  if (!kind.empty()) {
    e.class_name_ += "::";
    e.class_name_ += kind;
  }
  e.id_ = make_id();
  // The skip of 3 passes over current_stack_trace's caller chain up to the factory: make and
  // create are hidden, and the trace begins at the code that called create.
  if (!stack_traces_suppressed()) e.longmess_ = current_stack_trace(3);
  errno = saved_errno;
  return e;
}

Exception Exception::create(std::string_view kind, ExceptionParams params) {
  Exception e = make(kind);
  e.params_ = std::move(params);
  return e;
}

Exception Exception::create(std::string_view kind, const std::string& template_text,
                            std::vector<std::string> values, ExceptionParams params) {
  Exception e = make(kind);
  // The phrase is filled from values alone; params stay available through get but do not appear in
  // this message.
  e.phrase_.emplace(template_text, std::move(values));
  e.params_ = std::move(params);
  return e;
}

Exception Exception::create_raw(std::string_view kind, std::string text, ExceptionParams params) {
  Exception e = make(kind);
  e.raw_ = std::move(text);
  e.params_ = std::move(params);
  return e;
}

Exception Exception::create_base(const std::string& template_text, std::vector<std::string> values) {
  return create("", template_text, std::move(values));
}

Exception Exception::create_base_raw(std::string text) { return create_raw("", std::move(text)); }

// Cuts off the base name and the "::" after it, 17 + 2 characters:
// "Zembra::Exception::IO::ReadError" gives "IO::ReadError".
std::string Exception::kind() const {
  if (class_name_.size() <= kBaseClass.size()) return "";
  return class_name_.substr(kBaseClass.size() + 2);
}

// Takes full class names, not relative kinds. A "Services::Down" asked for
// "Zembra::Exception::Services" compares its own kind, moves to the registered parent "Services"
// and matches there.
bool Exception::isa(std::string_view full) const {
  if (full == kBaseClass || full == class_name_) return true;
  if (full.size() <= kBaseClass.size() + 2 || full.substr(0, kBaseClass.size() + 2) != "Zembra::Exception::")
    return false;
  std::string_view wanted = full.substr(kBaseClass.size() + 2);
  std::lock_guard lock(registry_mutex());
  std::string k = kind();
  // The limit of 32 steps ends the walk should registered parents form a cycle. The comparison
  // precedes the lookup, so a parent that is named but not registered still matches.
  for (int depth = 0; depth < 32 && !k.empty(); ++depth) {
    if (k == wanted) return true;
    auto it = registry().find(k);
    if (it == registry().end()) break;
    k = it->second.parent;
  }
  return false;
}

bool Exception::has(std::string_view name) const { return params_.find(std::string(name)) != params_.end(); }

// A missing parameter and an empty one look the same here; has tells them apart.
std::string Exception::get(std::string_view name) const {
  auto it = params_.find(std::string(name));
  return it == params_.end() ? std::string() : it->second;
}

void Exception::set(std::string name, std::string value) {
  params_[std::move(name)] = std::move(value);
  // The cached text may contain the old value. Do not go on using a pointer obtained earlier from
  // what().
  what_.clear();
}

int Exception::error_number() const {
  std::string e = get("error");
  // Six digits at most keep std::stoi within int. An error text, a missing parameter and "0" all
  // give 0.
  if (!all_digits(e) || e.size() > 6) return 0;
  return std::stoi(e);
}

// Plain text wins over a phrase, and a phrase over the kind's template; the english flag affects
// phrases only. The template is copied under the lock, so the rendering itself runs without it.
// The base kind, having no entry, gets the general sentence.
std::string Exception::render_message(bool english) const {
  if (raw_) return *raw_;
  if (phrase_) return english ? phrase_->to_en_string() : phrase_->to_string();
  std::string tmpl;
  {
    std::lock_guard lock(registry_mutex());
    auto it = registry().find(kind());
    tmpl = it == registry().end() ? std::string("An error occurred.") : it->second.message;
  }
  std::string out;
  // A single pass: inserted values are not scanned again, so braces inside a path stay as they
  // are. An unknown name renders as nothing, and a '{' without a '}' is copied literally.
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '{') {
      auto close = tmpl.find('}', i);
      if (close != std::string::npos) {
        std::string name = tmpl.substr(i + 1, close - i - 1);
        std::string value;
        if (name == "path_suffix") {
          if (has("path")) value = " in “" + get("path") + "”";
        } else {
          value = get(name);
          // "2" becomes "No such file or directory", while any other text is inserted unchanged.
          if (name == "error" && all_digits(value) && value.size() <= 6) value = errno_text(std::stoi(value));
        }
        out += value;
        i = close;
        continue;
      }
    }
    out += tmpl[i];
  }
  return out;
}

std::string Exception::to_string() const { return render_message(false) + " (" + id_ + ")"; }
std::string Exception::to_string_no_id() const { return render_message(false); }
std::string Exception::to_en_string() const { return render_message(true) + " (" + id_ + ")"; }
std::string Exception::to_en_string_no_id() const { return render_message(true); }

// Keeps a full copy, including that exception's own auxiliary ones. They are not part of the
// rendered message.
void Exception::add_auxiliary_exception(const Exception& e) { aux_.push_back(e); }

// The text is cached in a member so that the returned pointer outlives the call; set and set_id
// clear it. Rendering may throw, for instance when memory runs out, and the fixed name is returned
// then because this method must not throw.
const char* Exception::what() const noexcept {
  try {
    if (what_.empty()) what_ = to_string();
    return what_.c_str();
  } catch (...) {
    return "Zembra::Exception";
  }
}

}  // namespace Zembra
