// Zembra::ServiceManager::OutputObject: the operations of the run's output
// object that the service object and the command use.  The output area's
// formatters are adapted to it; tests may record messages through it.
#pragma once

#include <string>

namespace Zembra::ServiceManager {

class OutputObject {
 public:
  static constexpr int SOURCE_LOCAL = 0;
  static constexpr int COMPLETE_MESSAGE = 0;
  static constexpr int PARTIAL_MESSAGE = 1;

  virtual ~OutputObject() = default;
  // A message of the plain-output type; a partial one is continued on the
  // same line by the next message.
  virtual void out(const std::string& text, int source, int partial) = 0;
  virtual void success(const std::string& text) = 0;
  virtual void error(const std::string& text) = 0;
  virtual void warn(const std::string& text) = 0;
  // The title and a line end, every non-empty line of the text one level
  // deeper, then a line end.
  virtual void display_message_set(const std::string& title, const std::string& text) = 0;
};

}  // namespace Zembra::ServiceManager
