// The shipper's pause: never shorter than the pause after a take, also when
// the next pause was set in advance and the take came late.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "logship/pace.h"
#include "runtime/runtime.h"

namespace dravo::logship {
namespace {

using namespace std::chrono_literals;
using runtime::Monotonic;

constexpr auto kPause = 50ms;

struct Case {
  const char* name;
  std::vector<bool> more;                      // what each take says of waiting records
  std::chrono::milliseconds late_before_take;  // time spent between a pause's end and the take
};

TEST(Pace, EveryTakeIsFollowedByAtLeastThePause) {
  const Case cases[] = {
      {"nothing waits", {false, false, false}, 0ms},
      {"records wait: pauses set in advance", {true, true, true, true, false}, 0ms},
      {"records wait, takes come late", {true, true, true, false}, 5ms},
  };
  for (const Case& c : cases) {
    std::vector<std::chrono::nanoseconds> pauses;
    runtime::RunUntilDone([&]() -> Task<void> {
      Pace pace(kPause);
      for (bool more : c.more) {
        if (c.late_before_take > 0ms) co_await runtime::Sleep(c.late_before_take);
        const auto took = Monotonic();
        co_await pace.After(took, more);
        pauses.push_back(Monotonic() - took);
      }
    }());
    ASSERT_EQ(pauses.size(), c.more.size()) << c.name;
    for (auto p : pauses) {
      EXPECT_GE(p, kPause) << c.name;
      // A pause set in advance ends at most its margin late; a double pause
      // would mean a take waited on the wrong alarm.
      EXPECT_LT(p, 2 * kPause) << c.name;
    }
  }
}

}  // namespace
}  // namespace dravo::logship
