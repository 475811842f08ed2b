// The production schedule of the candle fetch schedulers: one row per bar,
// started in this order, each printing its label before its scheduler starts.
// period, delay and mdura are in seconds.
#pragma once

#include <array>
#include <cstdint>

namespace dravo::candle {

struct ScheduleRow {
  const char* label;
  int64_t period;  // the cycle: it fires when Unix seconds % period == delay
  int64_t delay;   // the firing second within the cycle
  int64_t mdura;   // the stretch over which one watch list's requests are spread
  const char* bar;
  int64_t once_count;  // printed in the scheduler's first line only
  int64_t rge;         // requests go back 0 .. rge - 1 bars
};

inline constexpr std::array<ScheduleRow, 10> kScheduleTable = {{
    {"LoopAllCoinsList2", 380, 90, 380, "15m", 4, 7},
    {"LoopAllCoinsList2", 510, 90, 500, "30m", 5, 8},
    {"LoopAllCoinsList2", 770, 0, 760, "1H", 9, 12},
    {"LoopAllCoinsList2", 820, 0, 820, "2H", 12, 15},
    {"LoopAllCoinsList1", 1280, 150, 1280, "4H", 15, 19},
    {"LoopAllCoinsList1", 1440, 180, 1440, "6H", 17, 21},
    {"LoopAllCoinsList1", 1680, 180, 1680, "12H", 19, 23},
    {"LoopAllCoinsList1", 1920, 4, 1920, "1D", 25, 30},
    {"LoopAllCoinsList1", 3840, 220, 3840, "2D", 26, 31},
    {"LoopAllCoinsList1", 6400, 4, 6400, "5D", 28, 35},
}};

}  // namespace dravo::candle
