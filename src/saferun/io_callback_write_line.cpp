/*
 * Gathers written pieces in a Buffer, which calls the line function for each complete line and
 * keeps the rest until clear or close.
 */
#include "saferun/io_callback_write_line.h"

#include "errors/carp.h"
#include "saferun/fork_async.h"

namespace Zembra {

namespace {
constexpr const char* kPendingLeft = "A line callback buffer was destroyed with pending text: ";
}

IOCallbackWriteLine::Buffer::~Buffer() {
  if (!_pending.empty()) Carp::warn(kPendingLeft + _pending);
}

int IOCallbackWriteLine::Buffer::feed(std::string_view data) {
  _pending.append(data);
  const std::string& sep = INPUT_RECORD_SEPARATOR;
  // An empty separator would match at the same place forever; the text just gathers until clear.
  if (sep.empty()) return 1;
  size_t start = 0;
  for (;;) {
    size_t at = _pending.find(sep, start);
    if (at == std::string::npos) break;
    // With "ab" pending, feeding "c\nd\ne" passes on "abc\n" and "d\n" and keeps "e".
    std::string line = _pending.substr(start, at + sep.size() - start);
    start = at + sep.size();
    try {
      _fn(line);
    } catch (...) {
      // The line that failed is dropped with those before it, so no line is passed twice.
      _pending.erase(0, start);
      throw;
    }
  }
  _pending.erase(0, start);
  return 1;
}

int IOCallbackWriteLine::Buffer::clear() {
  if (!_pending.empty()) {
    std::string rest;
    // Emptied before the call, so a throwing function leaves nothing pending.
    rest.swap(_pending);
    _fn(rest);
  }
  return 1;
}

IOCallbackWriteLine::IOCallbackWriteLine(LineFunction fn)
    : Ext::IO::Callback::Write(nullptr), _buffer(std::make_unique<Buffer>(std::move(fn))) {
  // Capturing this holds because the handle can be neither copied nor moved. Pieces written after
  // close are dropped.
  _callback = [this](std::string_view piece) {
    if (_buffer) _buffer->feed(piece);
  };
}

IOCallbackWriteLine::~IOCallbackWriteLine() {
  if (!_buffer) return;
  try {
    close();
  } catch (...) {
    Carp::warn(ForkAsync::_error_text(std::current_exception()));
  }
}

int IOCallbackWriteLine::clear() { return _buffer ? _buffer->clear() : 1; }

int IOCallbackWriteLine::close() {
  if (_buffer) {
    _buffer->clear();
    _buffer.reset();
  }
  return 1;
}

}  // namespace Zembra
