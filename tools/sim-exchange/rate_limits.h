// The exchange's published limits per client IP address, enforced when the server is
// started with --rate-limits: candles 40, tickers 20 and the server time 10 requests in
// any 2 s. A request beyond its limit gets HTTP 429 with code 50011 and no data, and does
// not count against the window. Counted per path whether enforced or not, for
// GET /_sim/stats: requests seen, refused, and the most seen in one window.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace dravo::tools::sim {

inline constexpr std::int64_t kLimitWindowMs = 2000;

class RateLimits {
 public:
  void Enforce(bool on) { enforced_ = on; }

  // Counts the request; false when it is over its limit and refused. Paths without a
  // limit are always admitted and not counted.
  bool Admit(const std::string& ip, const std::string& path, std::int64_t now_ms);

  // A request of the path is being answered from Begin to End (refused ones are not): the
  // most at once is "most_in_flight" in the stats.
  void Begin(const std::string& path);
  void End(const std::string& path);

  // {"<path>": {"limit","window_ms","enforced","seen","refused","busiest","most_in_flight"},
  // ...}
  boost::json::object Stats();
  void Reset();

 private:
  struct Counts {
    std::int64_t seen = 0;
    std::int64_t refused = 0;
    std::int64_t busiest = 0;    // most requests that arrived within one window
    std::int64_t in_flight = 0;  // being answered now
    std::int64_t most_in_flight = 0;
    std::deque<std::int64_t> arrivals;  // of the whole path, within the last window
  };

  bool enforced_ = false;
  std::mutex mutex_;
  std::map<std::string, Counts> counts_;                                              // by path
  std::map<std::pair<std::string, std::string>, std::deque<std::int64_t>> admitted_;  // ip, path
};

// The limit of a path in requests per window; 0 when it has none.
int LimitOf(const std::string& path);

}  // namespace dravo::tools::sim
