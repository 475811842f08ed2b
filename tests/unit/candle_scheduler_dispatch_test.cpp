// The schedule arithmetic: which seconds fire, where a request's After falls,
// and the draw of how many bars it goes back; plus the production table.
#include <gtest/gtest.h>

#include <set>

#include "candle/bar_minutes.h"
#include "candle/schedule_table.h"
#include "candle/scheduler.h"

namespace dravo::candle {
namespace {

TEST(IsFiringSecond, FiresWhenTheSecondsModuloPeriodEqualDelay) {
  struct Case {
    int64_t unix_seconds, period, delay;
    bool fires;
  };
  const Case cases[] = {
      {770 * 2'207'792, 770, 0, true},  // "1H": multiples of 770
      {770 * 2'207'792 + 1, 770, 0, false},
      {770 * 2'207'792 - 1, 770, 0, false},
      {380 * 4'473'684 + 90, 380, 90, true},  // "15m": 90 past a multiple of 380
      {380 * 4'473'684 + 89, 380, 90, false},
      {380 * 4'473'684, 380, 90, false},
      {1'700'000'004, 3, 1'700'000'004 % 3, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsFiringSecond(c.unix_seconds, c.period, c.delay), c.fires)
        << c.unix_seconds << " % " << c.period << " vs " << c.delay;
  }
}

TEST(RequestAfter, StartOfTheMinuteMinusWholeBars) {
  struct Case {
    int64_t now_ms, bars_back, minutes, want;
  };
  const Case cases[] = {
      {1'700'000'123'456, 3, 15, 1'699'997'400'000},  // the worked value for "15m"
      {1'700'000'123'456, 0, 15, 1'700'000'100'000},  // a draw of 0: the start of the minute
      {1'700'000'100'000, 0, 15, 1'700'000'100'000},  // already on a minute
      {1'700'000'159'999, 6, 15, 1'700'000'100'000 - 90 * 60'000},  // "15m", rge 7: 90 min
      {1'700'000'123'456, 34, 7200, 1'700'000'100'000 - 170LL * 86'400'000},  // "5D": 170 days
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RequestAfter(c.now_ms, c.bars_back, c.minutes), c.want) << c.now_ms;
  }
}

TEST(DrawBarsBack, SameSeedSameDrawAndEveryStepInRange) {
  for (int64_t rge : {1, 7, 35}) {
    std::set<int64_t> seen;
    for (uint64_t seed = 1'700'000'000'000'000'000; seed < 1'700'000'000'000'002'000; seed++) {
      const int64_t k = DrawBarsBack(seed, rge);
      ASSERT_GE(k, 0);
      ASSERT_LT(k, rge);
      seen.insert(k);
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(rge)) << "every step 0 .. rge-1 is drawn";
  }
  // The reseed decides the draw, whatever was drawn in between.
  const int64_t first = DrawBarsBack(1'700'000'123'456'789'012, 35);
  for (uint64_t other = 0; other < 10; other++) DrawBarsBack(other, 35);
  EXPECT_EQ(DrawBarsBack(1'700'000'123'456'789'012, 35), first);
}

TEST(ScheduleTable, RowsAreStartableAndEachBarIsKnown) {
  for (const auto& row : kScheduleTable) {
    SCOPED_TRACE(row.bar);
    EXPECT_GE(row.delay, 0);
    EXPECT_LT(row.delay, row.period);
    EXPECT_GE(row.rge, 1);
    EXPECT_GT(PeriodToMinutes(row.bar), 1);  // 1 would be an unknown unit
  }
}

}  // namespace
}  // namespace dravo::candle
