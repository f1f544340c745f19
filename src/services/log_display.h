// Zembra::Services::Log::Display: shows a service's startup log and its
// recent log lines through an output object after an action.
#pragma once

#include <string>

namespace Zembra {
class Output;
}

namespace Zembra::Services::Log {

class Display {
 public:
  static constexpr const char* kStartupTitle = "Startup Log";
  static constexpr const char* kMessagesTitle = "Log Messages";

  struct Options {
    std::string service;
    Zembra::Output* output_obj = nullptr;
    bool service_via_systemd = false;
  };
  // A missing service or output object throws MissingParameter naming it.
  explicit Display(const Options& options);
  // Shows what there is; answers 1.
  int show_startup_log() const;

 private:
  Options options_;
};

}  // namespace Zembra::Services::Log
