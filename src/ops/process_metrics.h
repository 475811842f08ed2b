// The usual process_* series (memory, descriptors, CPU time, start time),
// read from /proc when a scrape asks for them.
#pragma once

#include <prometheus/metric_family.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace dravo::ops {

// The fields of /proc/<pid>/stat that the series come from.
struct ProcStat {
  double cpu_seconds = 0;       // user and system time
  double start_after_boot = 0;  // seconds from boot to the process's start
  uint64_t virtual_bytes = 0;
  uint64_t resident_bytes = 0;
};

// Reads the text of /proc/<pid>/stat; none when it is not of that form. The
// command name in parentheses may itself hold spaces and parentheses.
std::optional<ProcStat> ParseProcStat(std::string_view text, long ticks_per_second, long page_size);

// The process_* families of this process now; those that cannot be read are
// left out.
std::vector<prometheus::MetricFamily> ProcessMetrics();

}  // namespace dravo::ops
