// The repeat limit: the first entry of a cause, then one per period with the
// count of those left out; causes are independent.
#include <gtest/gtest.h>

#include <string>

#include "logship/repeat_limit.h"

namespace dravo::logship {
namespace {

using namespace std::chrono_literals;
using Clock = RepeatLimit::Clock;

TEST(RepeatLimit, FirstWrittenThenOnePerPeriodWithTheCountLeftOut) {
  RepeatLimit limit(60s);
  const Clock::time_point t0{};
  EXPECT_EQ(limit.Admit("post", "refused", t0), "refused");
  EXPECT_EQ(limit.Admit("post", "refused", t0 + 1s), std::nullopt);
  EXPECT_EQ(limit.Admit("post", "refused", t0 + 59s), std::nullopt);
  // Another cause is not held back by the first.
  EXPECT_EQ(limit.Admit("redis", "gone", t0 + 59s), "gone");
  EXPECT_EQ(limit.Admit("post", "refused again", t0 + 60s), "refused again (2 more left out)");
  EXPECT_EQ(limit.Admit("post", "x", t0 + 61s), std::nullopt);
  // Nothing left out since the last line: no count.
  EXPECT_EQ(limit.Admit("redis", "gone", t0 + 200s), "gone");
}

TEST(RepeatLimit, ManyCausesDoNotGrowWithoutBound) {
  RepeatLimit limit(60s);
  const Clock::time_point t0{};
  for (int i = 0; i < 5000; i++) {
    EXPECT_TRUE(limit.Admit("cause " + std::to_string(i), "m", t0 + std::chrono::seconds(i)));
  }
  // A cause seen within the period is still held back when the table is full
  // of recent ones, or it is forgotten and written: either way, no crash and
  // the newest cause is remembered.
  EXPECT_EQ(limit.Admit("cause 4999", "m", t0 + 5000s), std::nullopt);
}

}  // namespace
}  // namespace dravo::logship
