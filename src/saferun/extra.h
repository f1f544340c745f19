// Zembra::SafeRun::Extra: the program runner with three conveniences for
// tool runs: variables carried into the child's cleaned environment
// (`envs`), a logger that receives every output line, and texts that
// collect the output line by line (`buffer`, `stdout_buffer`,
// `stderr_buffer`).  A stream with a logger or buffer is read through a
// line-callback handle and not captured in the record (stdout()/stderr()
// throw for it).  The handles are closed before the record is returned, so
// a last line without a line end reaches the logger and the buffers too.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "saferun/io_callback_write_line.h"
#include "saferun/object.h"

namespace Zembra::SafeRun {

struct ExtraOptions : Options {
  // A name, names, or names with values.  Names take their current values
  // (unset: empty); a map gives the values itself.
  std::variant<std::monostate, std::string, std::vector<std::string>,
               std::map<std::string, std::string>>
      envs = {};
  // Receives every line of both streams (the logger's info method).
  std::function<void(const std::string& line)> logger = {};
  std::string* buffer = nullptr;  // lines of both streams; default of the two below
  std::string* stdout_buffer = nullptr;
  std::string* stderr_buffer = nullptr;
};

class Extra : public Object {
 public:
  explicit Extra(ExtraOptions options);
  static Extra new_or_die(ExtraOptions options);

  // Prepares the options (used only by the constructor, in this order).
  class Opts {
   public:
    using Hook = std::function<void(const std::string& line)>;
    explicit Opts(ExtraOptions options) : _o(std::move(options)) {}
    void _handle_logger();
    void _handle_buffers();
    void _handle_keep_env();
    void _setup_hooks();
    void _add_hook(const std::string& stream, Hook hook);
    // The runner's options, and the handles that must outlive the run.
    Options& options() { return _o; }
    std::vector<std::unique_ptr<IOCallbackWriteLine>>& handles() { return _handles; }

   private:
    ExtraOptions _o;
    std::vector<Hook> _stdout_hooks, _stderr_hooks;
    std::vector<std::unique_ptr<IOCallbackWriteLine>> _handles;
  };

 private:
  explicit Extra(std::shared_ptr<Opts> prepared);
};

}  // namespace Zembra::SafeRun
