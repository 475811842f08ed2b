/*
 * Keeps two kinds of sliding window over request times: one per path with the arrivals from all
 * addresses, which feeds the statistics, and one per address and path with the admitted requests,
 * which decides refusals. A caller asks Admit first and brackets only admitted requests with Begin
 * and End. Connection threads share the maps, so they are touched only under the mutex.
 */
#include "sim-exchange/rate_limits.h"

namespace dravo::tools::sim {

namespace {

// Expects the oldest time in front. The window is half open: at 5000 an entry of 3000 is dropped
// and one of 3001 stays.
void DropOlderThan(std::deque<std::int64_t>& times, std::int64_t now_ms) {
  while (!times.empty() && times.front() <= now_ms - kLimitWindowMs) times.pop_front();
}

}  // namespace

int LimitOf(const std::string& path) {
  if (path == "/api/v5/market/candles") return 40;
  if (path == "/api/v5/market/tickers") return 20;
  if (path == "/api/v5/public/time") return 10;
  return 0;
}

bool RateLimits::Admit(const std::string& ip, const std::string& path, std::int64_t now_ms) {
  const int limit = LimitOf(path);
  if (limit == 0) return true;
  std::lock_guard lock(mutex_);
  Counts& counts = counts_[path];
  counts.seen++;
  DropOlderThan(counts.arrivals, now_ms);
  // Recorded before the limit is tested, so "busiest" includes refused requests and can exceed the
  // limit.
  counts.arrivals.push_back(now_ms);
  counts.busiest = std::max<std::int64_t>(counts.busiest, counts.arrivals.size());
  if (!enforced_) return true;
  auto& admitted = admitted_[{ip, path}];
  DropOlderThan(admitted, now_ms);
  // Tested before the push, so a refused request takes no slot. With a limit of 10, the tenth
  // request finds 9 entries and passes; the eleventh finds 10 and is refused.
  if (admitted.size() >= static_cast<std::size_t>(limit)) {
    counts.refused++;
    return false;
  }
  admitted.push_back(now_ms);
  return true;
}

void RateLimits::Begin(const std::string& path) {
  if (LimitOf(path) == 0) return;
  std::lock_guard lock(mutex_);
  Counts& counts = counts_[path];
  counts.most_in_flight = std::max(counts.most_in_flight, ++counts.in_flight);
}

void RateLimits::End(const std::string& path) {
  if (LimitOf(path) == 0) return;
  std::lock_guard lock(mutex_);
  counts_[path].in_flight--;
}

boost::json::object RateLimits::Stats() {
  std::lock_guard lock(mutex_);
  boost::json::object out;
  for (const char* path :
       {"/api/v5/market/candles", "/api/v5/market/tickers", "/api/v5/public/time"}) {
    // The lookup creates a zeroed entry, so a path that was never requested is still listed.
    const Counts& counts = counts_[path];
    out[path] = {{"limit", LimitOf(path)},
                 {"window_ms", kLimitWindowMs},
                 {"enforced", enforced_},
                 {"seen", counts.seen},
                 {"refused", counts.refused},
                 {"busiest", counts.busiest},
                 {"most_in_flight", counts.most_in_flight}};
  }
  return out;
}

void RateLimits::Reset() {
  std::lock_guard lock(mutex_);
  // Requests being answered stay counted until they end.
  for (auto& [path, counts] : counts_) {
    // End will still run for these requests; starting again from 0 would take the count to -1.
    const std::int64_t in_flight = counts.in_flight;
    counts = Counts();
    counts.in_flight = in_flight;
  }
  admitted_.clear();
}

}  // namespace dravo::tools::sim
