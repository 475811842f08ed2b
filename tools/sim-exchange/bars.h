// Bar sizes of the candle endpoint: which texts are accepted (case-sensitive, as the
// exchange lists them) and where each bar starts. Bars of six hours and longer open on the
// UTC+8 day unless their text ends in "utc"; weeks open on Monday, months on the 1st.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace dravo::tools::sim {

struct Bar {
  bool months = false;         // calendar months (1M, 3M) rather than a fixed length
  std::int64_t length = 0;     // milliseconds, or months when `months`
  std::int64_t zone_ms = 0;    // offset of the zone the bars are aligned in (8 h or 0)
  std::int64_t anchor_ms = 0;  // where the fixed-length grid starts in that zone (weeks: a Monday)
};

std::optional<Bar> ParseBar(std::string_view text);
// Start of the bar that contains `t` (Unix ms).
std::int64_t BarStart(const Bar& bar, std::int64_t t);
// Start of the bar `n` bars after (negative: before) the bar starting at `start`.
std::int64_t StepBars(const Bar& bar, std::int64_t start, std::int64_t n);

}  // namespace dravo::tools::sim
