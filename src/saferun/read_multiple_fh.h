// Zembra::ReadMultipleFH: reads several descriptors at once (a child's
// output pipes) until each reaches end of file or a time-out stops it.
// Each descriptor's data is collected in a buffer or passed on chunk by
// chunk to an output.  All reading happens in the constructor; the object
// is the result.
//
// Besides reading, the reader can feed one descriptor (a child's input
// pipe) while it reads, so that a child that writes before it has read all
// of its input never blocks against its parent.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "saferun/sink.h"

namespace Zembra {

class ReadMultipleFH {
 public:
  static constexpr size_t CHUNK_SIZE = 131072;
  static constexpr double DEFAULT_TIMEOUT = 600;
  static constexpr double DEFAULT_READ_TIMEOUT = 0;

  // Where a descriptor's data goes: a fresh buffer of the reader's own
  // (monostate), the caller's text (appended after what it holds), or
  // passed on to a descriptor or a sink.
  using Target = std::variant<std::monostate, std::string*, SafeRun::Descriptor, SafeRun::Sink*>;
  struct Entry {
    int fd = -1;
    Target target = {};
  };
  // A descriptor that the reader writes `data` into, then whatever `more`
  // supplies (it fills the chunk and returns false at the end).  The reader
  // owns the descriptor and closes it when everything is written or the
  // reading side has gone away (EPIPE).
  struct Feed {
    int fd = -1;
    std::string_view data = {};
    std::function<bool(std::string& chunk)> more = {};
  };
  struct Options {
    std::vector<Entry> filehandles = {};
    std::optional<double> timeout = std::nullopt;       // unset: 600; 0: none
    std::optional<double> read_timeout = std::nullopt;  // unset: 0 (none)
    std::optional<Feed> feed = std::nullopt;
    // At most this many bytes are kept in each collecting buffer (0: no
    // bound); what comes after is read and dropped, and counted.
    size_t max_buffer = 0;
  };

  explicit ReadMultipleFH(Options options);
  ~ReadMultipleFH();
  ReadMultipleFH(const ReadMultipleFH&) = delete;
  ReadMultipleFH& operator=(const ReadMultipleFH&) = delete;

  // The collected text of a collecting descriptor (the caller's own text
  // when the entry gave one); nullptr for pass-through and unknown ones.
  std::string* get_buffer(int fd);
  // Moves a collected text out (empty for pass-through and unknown ones).
  std::optional<std::string> take_buffer(int fd);
  // Bytes of a collecting descriptor dropped beyond max_buffer.
  size_t cut(int fd) const {
    auto it = _cut.find(fd);
    return it == _cut.end() ? 0 : it->second;
  }
  int did_finish() const { return _finished ? 1 : 0; }
  // The time-out (seconds, as configured) that stopped the reading, or 0.
  double timed_out() const { return _timed_out.value_or(0); }
  // Overall time left when reading ended (the overall time-out is a
  // deadline from the start of reading); unset when there is no overall
  // time-out.
  std::optional<double> time_left() const { return _time_left; }

  // The wait for one pass: unset (no limit) when both are unset or 0, R when
  // L is unset, L when R is 0 or L <= R, else R.
  static std::optional<double> _get_shortest_timeout(std::optional<double> left, double read);

 private:
  struct Registered {
    std::string* buffer = nullptr;  // where this descriptor's data lands
    Target out;                     // pass-through target, or monostate
  };
  void _read_one(int fd, Registered& reg, double read_timeout);
  void _feed_some();
  void _close_feed();

  std::map<int, Registered> _regs;
  std::map<int, std::string*> _buffers;  // collecting descriptors
  std::map<int, size_t> _cut;            // bytes dropped beyond _max_buffer
  size_t _max_buffer = 0;
  std::string _scratch;                  // where dropped bytes are read
  std::vector<std::unique_ptr<std::string>> _owned;
  std::optional<Feed> _feed;
  std::string _feed_chunk;
  std::string_view _feed_left;
  bool _finished = false;
  std::optional<double> _timed_out;
  std::optional<double> _time_left;
};

}  // namespace Zembra
