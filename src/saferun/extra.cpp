/*
 * Translates the convenience options into plain runner options before the base class sees them.
 * Logger and buffers first become per-stream hooks, and _setup_hooks then joins the hooks of a
 * stream into one line-callback handle. It must run last, since hooks added later would not be
 * wired. Within a stream the logger gets a line before the buffer does.
 */
#include "saferun/extra.h"

#include <stdlib.h>

#include "errors/exception.h"

namespace Zembra::SafeRun {

namespace {
constexpr const char* kHooksAndOption =
    "The option “[_1]” cannot be combined with a logger or line buffers for that stream.";

std::shared_ptr<Extra::Opts> prepare(ExtraOptions options) {
  auto opts = std::make_shared<Extra::Opts>(std::move(options));
  opts->_handle_logger();
  opts->_handle_buffers();
  opts->_handle_keep_env();
  opts->_setup_hooks();
  return opts;
}

}  // namespace

void Extra::Opts::_add_hook(const std::string& stream, Hook hook) {
  (stream == "stdout" ? _stdout_hooks : _stderr_hooks).push_back(std::move(hook));
}

void Extra::Opts::_handle_logger() {
  if (!_o.logger) return;
  auto logger = std::move(_o.logger);
  // A moved-from std::function has an unspecified state, so it is cleared explicitly.
  _o.logger = nullptr;
  auto hook = [logger](const std::string& line) { logger(line); };
  _add_hook("stdout", hook);
  _add_hook("stderr", hook);
}

void Extra::Opts::_handle_buffers() {
  if (_o.buffer) {
    // The shared buffer only fills gaps: with buffer A and stdout_buffer B, stderr lines go to A
    // and stdout lines to B. The hooks keep the raw pointers, so the caller's strings must outlive
    // the run. Text already in them stays.
    if (!_o.stderr_buffer) _o.stderr_buffer = _o.buffer;
    if (!_o.stdout_buffer) _o.stdout_buffer = _o.buffer;
    _o.buffer = nullptr;
  }
  auto appender = [](std::string* text) {
    return [text](const std::string& line) {
      if (!line.empty()) text->append(line);
    };
  };
  if (_o.stderr_buffer) _add_hook("stderr", appender(_o.stderr_buffer));
  if (_o.stdout_buffer) _add_hook("stdout", appender(_o.stdout_buffer));
}

void Extra::Opts::_handle_keep_env() {
  auto envs = std::move(_o.envs);
  _o.envs = std::monostate{};
  std::vector<std::string> names;
  if (auto* one = std::get_if<std::string>(&envs)) names.push_back(*one);
  if (auto* many = std::get_if<std::vector<std::string>>(&envs)) names = *many;
  for (const auto& name : names) {
    // Values are read now, in the parent. An unset variable is passed on as an empty one, so the
    // child sees it as set.
    const char* v = ::getenv(name.c_str());
    _o.extra_env.emplace_back(name, v ? v : "");
  }
  if (auto* map = std::get_if<std::map<std::string, std::string>>(&envs))
    for (const auto& [name, value] : *map) _o.extra_env.emplace_back(name, value);
}

void Extra::Opts::_setup_hooks() {
  struct Stream {
    const char* name;
    std::vector<Hook>* hooks;
    Output* option;
  } streams[] = {{"stdout", &_stdout_hooks, &_o.stdout_}, {"stderr", &_stderr_hooks, &_o.stderr_}};
  for (auto& s : streams) {
    // A stream without hooks keeps the output option the caller gave it.
    if (s.hooks->empty()) continue;
    auto hooks = std::move(*s.hooks);
    s.hooks->clear();
    if (!std::holds_alternative<std::monostate>(*s.option))
      throw Exception::create_raw("InvalidParameter", interpolate_variables(kHooksAndOption, {s.name}),
                                  {{"name", s.name}});
    // The callback owns its copy of the hooks because the local list ends with this iteration. The
    // option gets a raw pointer, which stays valid when _handles grows, since only the unique_ptr
    // moves.
    _handles.push_back(std::make_unique<IOCallbackWriteLine>([hooks](const std::string& line) {
      for (const auto& h : hooks) h(line);
    }));
    *s.option = static_cast<Sink*>(_handles.back().get());
  }
}

Extra::Extra(ExtraOptions options) : Extra(prepare(std::move(options))) {}

// The base constructor completes before this body starts. Holding prepared by value keeps the
// handles alive through both.
Extra::Extra(std::shared_ptr<Opts> prepared) : Object(std::move(prepared->options())) {
  // The last line of each stream, even without a line end, reaches the
  // hooks before the record is returned.
  for (auto& h : prepared->handles()) h->close();
}

Extra Extra::new_or_die(ExtraOptions options) {
  Extra e(std::move(options));
  e.die_if_error();
  return e;
}

}  // namespace Zembra::SafeRun
