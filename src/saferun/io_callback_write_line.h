// Zembra::IOCallbackWriteLine: a write-only handle that calls a function
// once per complete line (with its line end).  A last piece without a line
// end waits until clear, close or destruction passes it on alone.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "saferun/io_callback_write.h"

namespace Zembra {

class IOCallbackWriteLine : public Ext::IO::Callback::Write {
 public:
  using LineFunction = std::function<void(const std::string& line)>;
  // The line end.
  static inline std::string INPUT_RECORD_SEPARATOR = "\n";

  // The pending text and the line function.
  class Buffer {
   public:
    explicit Buffer(LineFunction fn) : _fn(std::move(fn)) {}
    // Warns when text is still pending.
    ~Buffer();
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    int feed(std::string_view data);
    int clear();
    const std::string& pending() const { return _pending; }

   private:
    std::string _pending;
    LineFunction _fn;
  };

  explicit IOCallbackWriteLine(LineFunction fn);
  // Closes the handle when it still has its buffer; a failing line
  // function is warned about, never thrown from here.
  ~IOCallbackWriteLine() override;

  int clear();
  // clear, then the handle drops its buffer.  Returns 1.
  int close();

 private:
  std::unique_ptr<Buffer> _buffer;
};

}  // namespace Zembra
