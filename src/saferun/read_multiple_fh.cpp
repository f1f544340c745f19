/*
 * The constructor does all the work: it checks the entries, makes the descriptors non-blocking and
 * loops on ppoll, handing readable descriptors to _read_one and a writable feed to _feed_some. A
 * descriptor leaves _regs at end of file and the feed is reset when it closes, so reading has
 * finished once both are gone. _buffers outlives _regs and serves the getters afterwards. Once the
 * feed is taken over, a failure closes it before leaving the constructor, because the destructor
 * does not run for an object whose constructor threw.
 */
#include "saferun/read_multiple_fh.h"

#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cmath>

#include "errors/exception.h"
#include "saferun/fd_io.h"

namespace Zembra {

namespace {

[[noreturn]] void throw_read_error(int err) {
  throw Exception::create("IO::ReadError", {{"error", std::to_string(err)}});
}

// Splits 1.5 into tv_sec 1 and tv_nsec 500000000. A negative wait becomes zero, and the
// nanoseconds stay below one second because ppoll rejects a larger value with EINVAL.
timespec to_timespec(double seconds) {
  if (seconds < 0) seconds = 0;
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
  if (ts.tv_nsec >= 1000000000L) ts.tv_nsec = 999999999L;
  return ts;
}

}  // namespace

std::optional<double> ReadMultipleFH::_get_shortest_timeout(std::optional<double> left,
                                                            double read) {
  bool no_left = !left || *left == 0;
  if (no_left && read == 0) return std::nullopt;
  if (!left) return read;
  // A read of 0 means no limit, so it must not win as the smaller number: left 10 gives 10 with
  // read 0, but 3 with read 3.
  if (read == 0 || *left <= read) return *left;
  return read;
}

ReadMultipleFH::ReadMultipleFH(Options options) {
  // The whole list is checked first, so a bad entry is refused before any descriptor has been made
  // non-blocking.
  for (auto& entry : options.filehandles) {
    if (entry.fd < 0) throw std::invalid_argument("ReadMultipleFH: an entry without a descriptor");
    if (auto* ptr = std::get_if<std::string*>(&entry.target); ptr && !*ptr)
      throw std::invalid_argument("ReadMultipleFH: a text target must not be null");
    if (auto* sink = std::get_if<SafeRun::Sink*>(&entry.target); sink && !*sink)
      throw std::invalid_argument("ReadMultipleFH: a sink target must not be null");
  }
  _feed = std::move(options.feed);
  _max_buffer = options.max_buffer;
  try {
    for (auto& entry : options.filehandles) {
      SafeRun::FdIo::set_nonblocking(entry.fd);
      Registered& reg = _regs[entry.fd];
      if (auto* text = std::get_if<std::string*>(&entry.target)) {
        reg.buffer = *text;
      } else {
        // The unique_ptr keeps the string's address fixed while _owned grows, since _regs and
        // _buffers hold plain pointers to it. Pass-through entries need one too, as the place
        // where a chunk lands before it is forwarded.
        _owned.push_back(std::make_unique<std::string>());
        reg.buffer = _owned.back().get();
        if (!std::holds_alternative<std::monostate>(entry.target)) reg.out = entry.target;
      }
    }
    for (auto& [fd, reg] : _regs)
      if (std::holds_alternative<std::monostate>(reg.out)) _buffers[fd] = reg.buffer;
    if (_feed) {
      SafeRun::FdIo::set_nonblocking(_feed->fd);
      // This is only a view: the text behind it must stay alive until it has been written.
      _feed_left = _feed->data;
    }
  } catch (...) {
    _close_feed();
    throw;
  }

  const double O = options.timeout.value_or(DEFAULT_TIMEOUT);
  const double R = options.read_timeout.value_or(DEFAULT_READ_TIMEOUT);
  // The overall time-out is a deadline on the monotonic clock: the time
  // spent reading and passing data on counts as much as the waits, so a
  // child that floods its output cannot stretch it.
  std::optional<double> L;
  const double deadline = SafeRun::FdIo::monotonic_now() + O;
  auto time_left = [&]() -> std::optional<double> {
    if (O == 0) return std::nullopt;
    return deadline - SafeRun::FdIo::monotonic_now();
  };
  L = time_left();

  std::vector<pollfd> fds;
  try {
    _finished = _regs.empty() && !_feed;
    while (!_finished && (O == 0 || *L > 0)) {
      auto W = _get_shortest_timeout(L, R);
      // Rebuilt on each pass, because descriptors may have reached end of file and the feed may
      // have closed since the last one.
      fds.clear();
      for (auto& [fd, reg] : _regs) fds.push_back(pollfd{fd, POLLIN, 0});
      if (_feed) fds.push_back(pollfd{_feed->fd, POLLOUT, 0});
      timespec ts{};
      if (W) ts = to_timespec(*W);
      int n = ::ppoll(fds.data(), fds.size(), W ? &ts : nullptr, nullptr);
      if (n == 0) {
        // W is a copy of one of the two limits, so comparing it with R tells which ran out. With O
        // 600 and R 5, W is 5 while more than 5 seconds are left; below that it is the rest of the
        // overall time, and O is reported.
        _timed_out = (W && *W == R) ? R : O;
        break;
      }
      // An interrupted wait falls through to the new L below, so a signal does not restart the
      // overall time-out.
      if (n < 0 && errno != EINTR)
        throw Exception::create("IO::SelectError", {{"error", std::to_string(errno)}});
      if (n > 0) {
        for (const auto& p : fds) {
          if (!p.revents) continue;
          if (_feed && p.fd == _feed->fd) {
            // POLLERR leads here as well as POLLOUT: the write then fails with EPIPE, which shows
            // that the reading side has gone.
            _feed_some();
            continue;
          }
          // poll reports a descriptor that is not open through revents, not errno, so the error
          // number is supplied here.
          if (p.revents & POLLNVAL) throw_read_error(EBADF);
          auto it = _regs.find(p.fd);
          if (it == _regs.end()) continue;
          // A hang-up without POLLIN comes here too, and read then returns 0, which ends the
          // descriptor.
          _read_one(p.fd, it->second, R);
        }
        _finished = _regs.empty() && !_feed;
      }
      L = time_left();
    }
  } catch (...) {
    _close_feed();
    _regs.clear();
    throw;
  }
  _close_feed();
  _regs.clear();
  _time_left = time_left();
  // The loop can also end on its own condition, with no empty ppoll to set _timed_out.
  if (!_finished && !_timed_out && L && *L <= 0) _timed_out = O;
}

ReadMultipleFH::~ReadMultipleFH() { _close_feed(); }

// Reads at most one chunk per call, so that a busy descriptor cannot keep the others waiting. The
// buffer is grown first, filled in place and cut back to what arrived.
void ReadMultipleFH::_read_one(int fd, Registered& reg, double read_timeout) {
  const bool collecting = std::holds_alternative<std::monostate>(reg.out);
  // A collecting buffer that is full takes no more: the rest is dropped.
  const bool full = collecting && _max_buffer && reg.buffer->size() >= _max_buffer;
  std::string& buf = full ? _scratch : *reg.buffer;
  size_t offset = full ? 0 : buf.size();
  size_t want = CHUNK_SIZE;
  // With a bound of 200000 and 131072 bytes held, want becomes 68928 and the buffer ends exactly
  // at the bound. The subtraction cannot wrap, because a buffer that is not full is shorter than
  // the bound.
  if (collecting && _max_buffer && !full) want = std::min(want, _max_buffer - offset);
  buf.resize(offset + want);
  ssize_t n;
  do {
    n = ::read(fd, buf.data() + offset, want);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    int err = errno;
    buf.resize(offset);
    // Readiness can be spurious on a non-blocking pipe; try again next pass.
    if (err == EAGAIN || err == EWOULDBLOCK) return;
    throw_read_error(err);
  }
  buf.resize(offset + static_cast<size_t>(n));
  if (n == 0) {
    // This destroys the record that reg refers to, so reg must not be used afterwards.
    _regs.erase(fd);
    return;
  }
  if (full) {
    _cut[fd] += static_cast<size_t>(n);
    return;
  }
  if (collecting) return;
  std::string data;
  // The swap empties the buffer, so the next chunk starts at offset 0 and no data is passed on
  // twice.
  data.swap(buf);
  if (auto* d = std::get_if<SafeRun::Descriptor>(&reg.out)) {
    SafeRun::FdIo::write_all(d->fd, data, read_timeout);
  } else if (auto* sink = std::get_if<SafeRun::Sink*>(&reg.out)) {
    (*sink)->write(data);
  }
}

// Writes until the pipe is full, the input is used up or the reader has gone. On a full pipe
// EAGAIN returns control to the ppoll loop, so the outputs are read meanwhile.
void ReadMultipleFH::_feed_some() {
  for (;;) {
    if (_feed_left.empty()) {
      if (!_feed->more || !_feed->more(_feed_chunk) ) {
        _close_feed();
        return;
      }
      // The view points into _feed_chunk, so more may refill the chunk only when the view is
      // empty. An empty chunk is not the end of the input; only a false return is.
      _feed_left = _feed_chunk;
      if (_feed_left.empty()) continue;
    }
    size_t len = std::min(_feed_left.size(), CHUNK_SIZE);
    ssize_t n = ::write(_feed->fd, _feed_left.data(), len);
    if (n > 0) {
      _feed_left.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0 && errno == EPIPE) {
      // The child closed its input: it wants no more.
      _close_feed();
      return;
    }
    throw Exception::create("IO::WriteError", {{"length", std::to_string(_feed_left.size())},
                                               {"error", std::to_string(n < 0 ? errno : EIO)}});
  }
}

void ReadMultipleFH::_close_feed() {
  if (!_feed) return;
  if (_feed->fd >= 0) ::close(_feed->fd);
  _feed.reset();
  _feed_left = {};
}

std::string* ReadMultipleFH::get_buffer(int fd) {
  auto it = _buffers.find(fd);
  return it == _buffers.end() ? nullptr : it->second;
}

std::optional<std::string> ReadMultipleFH::take_buffer(int fd) {
  auto* b = get_buffer(fd);
  if (!b) return std::nullopt;
  // When the entry gave the caller's own text, that string is the one moved from. The map entry
  // stays, so a later get_buffer still finds it.
  return std::move(*b);
}

}  // namespace Zembra
