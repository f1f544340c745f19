#include "proc/sys_info.h"

#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "proc/proc_fs.h"
#include "proc/ps_parser.h"

namespace Zembra::PsParser {

SysInfo::SysInfo() {
  long ps = ::sysconf(_SC_PAGESIZE);
  if (ps > 0) page_size_ = static_cast<double>(ps);
  ticks_ = static_cast<double>(Proc::ProcFs::clock_ticks());
  std::string meminfo;
  if (Proc::ProcFs::read_file(PROC_PATH + "/meminfo", meminfo)) {
    auto pos = meminfo.find("MemTotal:");
    if (pos != std::string::npos)
      mem_total_bytes_ = std::strtod(meminfo.c_str() + pos + 9, nullptr) * 1024.0;
  }
  if (mem_total_bytes_ <= 0) {
    long pages = ::sysconf(_SC_PHYS_PAGES);
    if (pages > 0) mem_total_bytes_ = static_cast<double>(pages) * page_size_;
  }
  timespec ts{};
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) == 0)
    uptime_ = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double SysInfo::calculate_percent_memory_from_rsspages(unsigned long long rss_pages) const {
  if (mem_total_bytes_ <= 0) return 0;
  return static_cast<double>(rss_pages) * page_size_ * 100.0 / mem_total_bytes_;
}

double SysInfo::calculate_elapsed_from_ticks(unsigned long long start_ticks) const {
  double e = uptime_ - static_cast<double>(start_ticks) / ticks_;
  return e > 0 ? e : 0;
}

double SysInfo::calculate_percent_cpu_from_ticks(unsigned long long start_ticks,
                                                 unsigned long long cpu_ticks) const {
  double e = calculate_elapsed_from_ticks(start_ticks);
  if (e <= 0) return 0;
  return static_cast<double>(cpu_ticks) / ticks_ * 100.0 / e;
}

}  // namespace Zembra::PsParser
