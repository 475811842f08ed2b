// Bar texts come from queue elements that any program may push: every bar must give a
// number of minutes within what a count of at most two characters allows, and a candle
// lifetime that is computed in bounded time and is never negative.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "candle/bar_minutes.h"
#include "support/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bar(reinterpret_cast<const char*>(data), size);
  const std::int64_t minutes = dravo::candle::PeriodToMinutes(bar);
  constexpr std::int64_t kLargest = 99 * 525600;  // 99Y
  FUZZ_CHECK(minutes >= -9 * 525600 && minutes <= kLargest);
  const std::int64_t lifetime = dravo::candle::CandleLifetimeMinutes(minutes);
  FUZZ_CHECK(lifetime >= 0);
  FUZZ_CHECK(lifetime <= 100 * 7214 + 1);  // 100 * sqrt(99Y) rounded up
  return 0;
}
