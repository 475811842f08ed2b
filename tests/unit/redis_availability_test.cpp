// The availability state machine: one change when commands start failing after a good
// period, one when an answer comes again (with the time away), none in between; the
// client's own ends of a connection say nothing about the server.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "redis/availability.h"

namespace dravo::redis {
namespace {

using namespace std::chrono_literals;
using Kind = AvailabilityChange::Kind;

TEST(RedisAvailability, ChangesOnlyWhenTheServerIsLostOrBack) {
  struct Step {
    bool answered;
    std::chrono::seconds at;
    std::optional<Kind> change;  // none: no change
  };
  const std::vector<Step> steps = {
      {false, 0s, Kind::kNeverAnswered},  // down from the start
      {false, 1s, std::nullopt},         {true, 5s, Kind::kBack},    {true, 6s, std::nullopt},
      {false, 10s, Kind::kLost},         {false, 11s, std::nullopt}, {false, 12s, std::nullopt},
      {true, 40s, Kind::kBack},          {true, 41s, std::nullopt},
  };
  Availability availability;
  const Availability::Clock::time_point start{};
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    const auto change = s.answered ? availability.Answered(start + s.at)
                                   : availability.Failed(Error{"EOF"}, start + s.at);
    ASSERT_EQ(change.has_value(), s.change.has_value()) << i;
    if (!change) continue;
    EXPECT_EQ(change->kind, *s.change) << i;
    EXPECT_EQ(change->up(), s.answered) << i;
    if (!s.answered) {
      EXPECT_EQ(change->error, "EOF") << i;
    }
  }
  // Back after the first failure of each outage: 0 s to 5 s, then 10 s to 40 s.
  Availability again;
  again.Failed(Error{"x"}, start + 10s);
  again.Failed(Error{"x"}, start + 12s);
  EXPECT_EQ(again.Answered(start + 40s)->away, 30s);
  Availability fresh;
  EXPECT_EQ(fresh.Answered(start)->kind, Kind::kFirstAnswer);
}

TEST(RedisAvailability, TheClientsOwnEndsSayNothingAboutTheServer) {
  EXPECT_TRUE(SaysServerAway(Error{"EOF"}));
  EXPECT_TRUE(SaysServerAway(Error{"dial tcp 127.0.0.1:6379: connect: Connection refused"}));
  EXPECT_TRUE(SaysServerAway(Error{"read tcp 1->2: i/o timeout"}));
  EXPECT_FALSE(SaysServerAway(Error{"redis: client closed"}));
  EXPECT_FALSE(SaysServerAway(Error{"redis: wait cancelled"}));
}

}  // namespace
}  // namespace dravo::redis
