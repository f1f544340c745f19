// Zembra::PsParser::SysInfo: turns the raw figures of a process's stat and
// statm files into percentages and seconds.  One calculator serves one table
// read: it takes the memory size and the clock once, at construction.
#pragma once

namespace Zembra::PsParser {

class SysInfo {
 public:
  SysInfo();
  // Percent of physical memory held by `rss_pages` resident pages.
  double calculate_percent_memory_from_rsspages(unsigned long long rss_pages) const;
  // Percent of one CPU used over the process's life: `cpu_ticks` (user plus
  // system) against the time since `start_ticks` (stat field 22).
  double calculate_percent_cpu_from_ticks(unsigned long long start_ticks,
                                          unsigned long long cpu_ticks) const;
  // Seconds since the process started.
  double calculate_elapsed_from_ticks(unsigned long long start_ticks) const;

 private:
  double mem_total_bytes_ = 0;
  double page_size_ = 4096;
  double uptime_ = 0;  // seconds since boot, as the stat start times count
  double ticks_ = 100;
};

}  // namespace Zembra::PsParser
