// Zembra::Inotify: one Linux inotify instance (inotify(7)) driven through
// the raw system calls: creation flags, watches added and removed by flag
// names, and the pending events read as records with decoded flag names.
// The object owns the instance's descriptor and closes it when it goes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Zembra {

class Inotify {
 public:
  struct Event {
    int32_t wd = 0;
    uint32_t cookie = 0;
    std::string name;                 // "" for the watched object itself
    std::vector<std::string> flags;   // read-flag names, text-sorted
  };

  // Creation flags: "CLOEXEC", "NONBLOCK".  An unknown name raises a plain
  // exception naming it; a refusal of the kernel raises SystemCall.
  explicit Inotify(const std::vector<std::string>& flags = {});
  ~Inotify();
  Inotify(const Inotify&) = delete;
  Inotify& operator=(const Inotify&) = delete;

  // Watches `path` for the named events and options ("MODIFY", "CLOSE",
  // "ALL_EVENTS", "ONESHOT", ...); the watch number.
  int add(const std::string& path, const std::vector<std::string>& flags);
  // Removes a watch (its entry in watches() stays).
  void remove(int wd);
  // The events of one read (at most 65536 bytes); an empty list when a
  // non-blocking instance has none pending.
  std::vector<Event> poll();
  int fileno() const { return fd_; }
  const std::map<int, std::string>& watches() const { return watches_; }

  // The flag tables.
  static const std::map<std::string, uint32_t>& event_flags();
  static const std::map<std::string, uint32_t>& read_flags();
  static const std::map<std::string, uint32_t>& add_flags();
  static const std::map<std::string, uint32_t>& creation_flags();
  // The sorted names of the read flags set in `mask`.
  static std::vector<std::string> _mask_to_flags_ar(uint32_t mask);

  // Size of the kernel's event header.
  static constexpr size_t kHeaderSize = 16;
  static constexpr size_t kReadSize = 65536;

 private:
  int fd_ = -1;
  std::map<int, std::string> watches_;
};

}  // namespace Zembra
