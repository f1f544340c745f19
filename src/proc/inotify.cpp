#include "proc/inotify.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "errors/exception.h"
#include "posix/fcntl_constants.h"
#include "posix/syscall.h"

namespace Zembra {

namespace {

constexpr const char* kUnknownCreationFlag = "Unknown inotify creation flag: ";
constexpr const char* kUnknownAddFlag = "Unknown inotify watch flag: ";
constexpr const char* kBadWatch = "The kernel returned an impossible inotify watch number: ";

const std::map<std::string, uint32_t> kEventFlags = {
    {"ACCESS", 1},        {"MODIFY", 2},      {"ATTRIB", 4},       {"CLOSE_WRITE", 8},
    {"CLOSE_NOWRITE", 16}, {"OPEN", 32},      {"MOVED_FROM", 64},  {"MOVED_TO", 128},
    {"CREATE", 256},      {"DELETE", 512},    {"DELETE_SELF", 1024}, {"MOVE_SELF", 2048},
};

std::map<std::string, uint32_t> with(std::map<std::string, uint32_t> base,
                                     std::initializer_list<std::pair<const std::string, uint32_t>> more) {
  base.insert(more);
  return base;
}

uint32_t or_names(const std::map<std::string, uint32_t>& table, const std::vector<std::string>& names,
                  const char* unknown) {
  uint32_t mask = 0;
  for (const auto& n : names) {
    auto it = table.find(n);
    if (it == table.end()) throw Exception::create_base_raw(unknown + n);
    mask |= it->second;
  }
  return mask;
}

uint32_t read_u32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

const std::map<std::string, uint32_t>& Inotify::event_flags() { return kEventFlags; }

const std::map<std::string, uint32_t>& Inotify::read_flags() {
  static const auto table = with(kEventFlags, {{"UNMOUNT", 8192}, {"Q_OVERFLOW", 16384},
                                               {"IGNORED", 32768}, {"ISDIR", 1073741824u}});
  return table;
}

const std::map<std::string, uint32_t>& Inotify::add_flags() {
  static const auto table = with(kEventFlags, {{"ONLYDIR", 16777216u},
                                               {"DONT_FOLLOW", 33554432u},
                                               {"EXCL_UNLINK", 67108864u},
                                               {"MASK_ADD", 536870912u},
                                               {"ONESHOT", 2147483648u},
                                               {"CLOSE", 24},
                                               {"MOVE", 192},
                                               {"ALL_EVENTS", 4095}});
  return table;
}

const std::map<std::string, uint32_t>& Inotify::creation_flags() {
  static const std::map<std::string, uint32_t> table = {
      {"CLOEXEC", static_cast<uint32_t>(*Fcntl::Constants::find("O_CLOEXEC"))},
      {"NONBLOCK", static_cast<uint32_t>(*Fcntl::Constants::find("O_NONBLOCK"))},
  };
  return table;
}

std::vector<std::string> Inotify::_mask_to_flags_ar(uint32_t mask) {
  std::vector<std::string> out;  // the map's order is the text order
  for (const auto& [name, bit] : read_flags())
    if (mask & bit) out.push_back(name);
  return out;
}

Inotify::Inotify(const std::vector<std::string>& flags) {
  uint32_t mask = or_names(creation_flags(), flags, kUnknownCreationFlag);
  fd_ = static_cast<int>(Syscall::syscall("inotify_init1", {mask}));
}

Inotify::~Inotify() {
  if (fd_ >= 0) ::close(fd_);
}

int Inotify::add(const std::string& path, const std::vector<std::string>& flags) {
  uint32_t mask = or_names(add_flags(), flags, kUnknownAddFlag);
  long wd = Syscall::syscall("inotify_add_watch", {fd_, path.c_str(), mask});
  if (wd < 1) throw Exception::create_base_raw(kBadWatch + std::to_string(wd));
  watches_[static_cast<int>(wd)] = path;
  return static_cast<int>(wd);
}

void Inotify::remove(int wd) { Syscall::syscall("inotify_rm_watch", {fd_, wd}); }

std::vector<Inotify::Event> Inotify::poll() {
  std::string buf(kReadSize, '\0');
  ssize_t n;
  do {
    n = ::read(fd_, buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return {};
    throw Exception::create("IO::ReadError", {{"error", std::to_string(err)}});
  }
  std::vector<Event> events;
  size_t pos = 0, size = static_cast<size_t>(n);
  while (pos + kHeaderSize <= size) {
    Event e;
    int32_t wd;
    std::memcpy(&wd, buf.data() + pos, 4);
    e.wd = wd;
    uint32_t mask = read_u32(buf.data() + pos + 4);
    e.cookie = read_u32(buf.data() + pos + 8);
    uint32_t len = read_u32(buf.data() + pos + 12);
    pos += kHeaderSize;
    size_t take = std::min<size_t>(len, size - pos);
    e.name.assign(buf.data() + pos, take);
    e.name.erase(e.name.find_last_not_of('\0') + 1);
    if (e.name.find_first_not_of('\0') == std::string::npos) e.name.clear();
    pos += take;
    e.flags = _mask_to_flags_ar(mask);
    events.push_back(std::move(e));
  }
  return events;
}

}  // namespace Zembra
