// Reading this process's figures from /proc and /proc/self/fd.
#include "ops/process_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace dravo::ops {

namespace {

// Builds the process_* metric families afresh on each call and keeps no state between calls.
// ProcessMetrics reads /proc/self/stat whole, has ParseProcStat turn clock ticks and pages into
// seconds and bytes, and adds the boot time to get a start time since the epoch. Open descriptors
// and their limit are read separately, so a source that fails costs only the series that depend on
// it.
std::optional<std::string> ReadFile(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The number of entries in /proc/self/fd, less the one the count opens.
std::optional<double> OpenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  double count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  // With descriptors 0, 1 and 2 open, the loop counts 4, as opendir holds one itself, and this
  // gives 3.
  return count - 1;
}

// Seconds since the epoch at which the machine booted ("btime" of /proc/stat).
std::optional<double> BootTime() {
  std::optional<std::string> text = ReadFile("/proc/stat");
  if (!text) return std::nullopt;
  // The leading newline ties the match to the start of a line. The pattern is 7 characters long,
  // so the number starts at at + 7.
  const size_t at = text->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  double seconds = 0;
  std::istringstream(text->substr(at + 7)) >> seconds;
  return seconds;
}

prometheus::MetricFamily Family(const char* name, const char* help, prometheus::MetricType type,
                                double value) {
  prometheus::ClientMetric metric;
  // The value must go into the member that matches the type, since the text format is written from
  // that one.
  if (type == prometheus::MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  return prometheus::MetricFamily{name, help, type, {metric}};
}

}  // namespace

std::optional<ProcStat> ParseProcStat(std::string_view text, long ticks_per_second,
                                      long page_size) {
  // Fields after the command name, counted from 3 (the state).
  const size_t close = text.rfind(')');
  // The last parenthesis ends the name even in "7 (a) b) S 1", where the first would leave "b)" to
  // be read as a field. sysconf gives -1 on failure, and such a tick rate would spoil the
  // divisions below.
  if (close == std::string_view::npos || ticks_per_second <= 0) return std::nullopt;
  std::vector<uint64_t> fields;
  std::string_view rest = text.substr(close + 1);
  // The 22 fields run from field 3 to field 24; text that ends sooner gives none rather than
  // partial figures.
  while (fields.size() < 22) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    // For a field that ends the text, find gives npos, which min cuts to the length left.
    const size_t end = std::min(rest.find(' '), rest.size());
    std::string_view field = rest.substr(0, end);
    uint64_t value = 0;
    // The state letter and the signed fields read as 0; only unsigned ones are used.
    std::from_chars(field.data(), field.data() + field.size(), value);
    fields.push_back(value);
    rest.remove_prefix(end);
  }
  // fields[i] is field i + 3 of proc(5): utime 14, stime 15, starttime 22,
  // vsize 23, rss 24.
  const double ticks = static_cast<double>(ticks_per_second);
  ProcStat stat;
  // At 100 ticks per second, 250 user and 50 system ticks give 3 seconds.
  stat.cpu_seconds = static_cast<double>(fields[11] + fields[12]) / ticks;
  stat.start_after_boot = static_cast<double>(fields[19]) / ticks;
  stat.virtual_bytes = fields[20];
  // The kernel counts resident memory in pages: 1000 pages of 4096 bytes give 4096000.
  stat.resident_bytes = fields[21] * static_cast<uint64_t>(page_size);
  return stat;
}

std::vector<prometheus::MetricFamily> ProcessMetrics() {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> families;
  std::optional<std::string> text = ReadFile("/proc/self/stat");
  std::optional<ProcStat> stat;
  if (text) stat = ParseProcStat(*text, sysconf(_SC_CLK_TCK), sysconf(_SC_PAGESIZE));
  if (stat) {
    families.push_back(Family("process_cpu_seconds_total",
                              "Total user and system CPU time spent in seconds.",
                              MetricType::Counter, stat->cpu_seconds));
    families.push_back(Family("process_resident_memory_bytes", "Resident memory size in bytes.",
                              MetricType::Gauge, static_cast<double>(stat->resident_bytes)));
    families.push_back(Family("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                              MetricType::Gauge, static_cast<double>(stat->virtual_bytes)));
    if (std::optional<double> boot = BootTime()) {
      families.push_back(Family("process_start_time_seconds",
                                "Start time of the process since unix epoch in seconds.",
                                MetricType::Gauge, *boot + stat->start_after_boot));
    }
  }
  if (std::optional<double> fds = OpenDescriptors()) {
    families.push_back(
        Family("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, *fds));
  }
  rlimit limit{};
  // An unlimited soft limit has no number to report, so its series is left out.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    families.push_back(Family("process_max_fds", "Maximum number of open file descriptors.",
                              MetricType::Gauge, static_cast<double>(limit.rlim_cur)));
  }
  return families;
}

}  // namespace dravo::ops
