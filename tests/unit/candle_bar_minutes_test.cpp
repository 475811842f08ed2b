// Bar texts to minutes, the Newton square root and the candle lifetime.
#include <gtest/gtest.h>

#include <cmath>

#include "candle/bar_minutes.h"
#include "support/capture.h"

namespace dravo::candle {
namespace {

TEST(CandleBarMinutes, MinutesLifetimeAndNotmatchLineOverEveryBar) {
  struct Case {
    const char* bar;
    int64_t minutes;
    int64_t lifetime;
    const char* printed;  // what PeriodToMinutes prints
  } cases[] = {
      // The ten bars of the fetch schedule.
      {"15m", 15, 387, ""},
      {"30m", 30, 547, ""},
      {"1H", 60, 774, ""},
      {"2H", 120, 1095, ""},
      {"4H", 240, 1549, ""},
      {"6H", 360, 1897, ""},
      {"12H", 720, 2683, ""},
      {"1D", 1440, 3794, ""},
      {"2D", 2880, 5366, ""},
      {"5D", 7200, 8485, ""},
      // Other units, case-sensitive: M is a month, m a minute.
      {"1W", 10080, 10039, ""},
      {"1M", 43200, 20784, ""},
      {"3M", 129600, 36000, ""},
      {"1Y", 525600, 72498, ""},
      {"99Y", 52034400, 721348, ""},
      // Four or more characters: the first is the count, the second the unit.
      {"6Hutc", 360, 1897, ""},
      {"1Dutc", 1440, 3794, ""},
      {"12Hutc", 1, 100, "notmatch: 2\n"},
      // Three characters: two of count, one of unit.
      {"100m", 1, 100, "notmatch: 0\n"},
      {"1s", 1, 100, "notmatch: s\n"},
      {"1h", 1, 100, "notmatch: h\n"},
      {"xm", 0, 0, ""},
      {"0m", 0, 0, ""},
      {"+5m", 5, 223, ""},
      {"-5m", -5, 100, ""},
      {"5.m", 0, 0, ""},
      // Fewer than two characters: the whole bar is the unit.
      {"m", 1, 100, "notmatch: m\n"},
      {"", 1, 100, "notmatch: \n"},
      // Code points, not bytes: "1分" is two characters.
      {"1\xe5\x88\x86", 1, 100, "notmatch: \xe5\x88\x86\n"},
      {"\xe5\x88\x86m", 0, 0, ""},
      // A byte that is not UTF-8 is one character of its own.
      {"1\xff", 1, 100, "notmatch: \xff\n"},
  };
  for (const auto& c : cases) {
    testing::CapturedOutput out;
    const int64_t minutes = PeriodToMinutes(c.bar);
    EXPECT_EQ(minutes, c.minutes) << c.bar;
    EXPECT_EQ(out.Text(), c.printed) << c.bar;
    EXPECT_EQ(CandleLifetimeMinutes(minutes), c.lifetime) << c.bar;
  }
}

TEST(CandleBarMinutes, SqrtFollowsNewtonFromOne) {
  EXPECT_EQ(Sqrt(1), 1);
  EXPECT_EQ(Sqrt(0), std::ldexp(1.0, -10));
  for (double x : {2.0, 15.0, 720.0, 7200.0, 52034400.0}) {
    const double z = Sqrt(x);
    EXPECT_LE(std::fabs(z * z - x), 1e-6) << x;
  }
}

TEST(CandleBarMinutes, LifetimeMatchesTheExactRootUpTo99OfEveryUnit) {
  for (int64_t per_unit : {1, 60, 1440, 10080, 43200, 525600}) {
    for (int64_t count = 1; count <= 99; ++count) {
      const int64_t m = count * per_unit;
      EXPECT_EQ(CandleLifetimeMinutes(m), static_cast<int64_t>(100 * std::sqrt(double(m)))) << m;
    }
  }
}

}  // namespace
}  // namespace dravo::candle
