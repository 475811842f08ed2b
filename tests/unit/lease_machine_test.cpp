// The lease decisions without a network: when takes and renewals are due, what
// each answer does to leading, and stepping down before the lease can lapse.
#include "lease/lease_machine.h"

#include <gtest/gtest.h>

namespace dravo::lease {
namespace {

using namespace std::chrono_literals;

constexpr Timing kTiming{3000ms};  // renew every 1000 ms, step down 300 ms early
const TimePoint t0 = TimePoint{} + 1h;

TEST(LeaseMachine, TakesAtOnceThenTriesEveryThirdOfTheLease) {
  LeaseMachine m(kTiming);
  EXPECT_FALSE(m.leading());
  EXPECT_LE(m.NextAttemptAt(), t0);  // the first take is due at once

  EXPECT_FALSE(m.OnAnswer(t0, t0 + 5ms, Answer::kRefused));
  EXPECT_FALSE(m.leading());
  EXPECT_EQ(m.NextAttemptAt(), t0 + 1000ms);

  EXPECT_FALSE(m.OnAnswer(t0 + 1000ms, t0 + 1500ms, Answer::kFailed));
  EXPECT_EQ(m.NextAttemptAt(), t0 + 2000ms);  // from the send, not the answer

  EXPECT_TRUE(m.OnAnswer(t0 + 2000ms, t0 + 2010ms, Answer::kOurs));
  EXPECT_TRUE(m.leading());
  // The lease counts from the send: the server cannot have set it earlier.
  EXPECT_EQ(m.StepDownAt(), t0 + 2000ms + 3000ms - 300ms);
  EXPECT_EQ(m.NextAttemptAt(), t0 + 3000ms);
}

TEST(LeaseMachine, RenewalsMoveTheDeadlineFromTheirSend) {
  LeaseMachine m(kTiming);
  m.OnAnswer(t0, t0 + 1ms, Answer::kOurs);
  EXPECT_FALSE(m.OnAnswer(t0 + 1000ms, t0 + 1900ms, Answer::kOurs));  // a slow answer
  EXPECT_EQ(m.StepDownAt(), t0 + 3700ms);
  EXPECT_EQ(m.NextAttemptAt(), t0 + 2000ms);
  EXPECT_FALSE(m.OnClock(t0 + 3699ms));
  EXPECT_TRUE(m.leading());
}

TEST(LeaseMachine, StepsDownBeforeTheLeaseCanLapseWhenRenewalsFail) {
  struct Case {
    const char* name;
    Answer second;       // the answer to the renewal at 1000 ms
    TimePoint answered;  // when it came
    bool leads_after;    // leading right after that answer
  };
  const Case cases[] = {
      {"two failed renewals", Answer::kFailed, t0 + 1100ms, true},
      {"a renewal answered only after the deadline", Answer::kFailed, t0 + 2800ms, false},
  };
  for (const Case& c : cases) {
    LeaseMachine m(kTiming);
    m.OnAnswer(t0, t0 + 1ms, Answer::kOurs);
    m.OnAnswer(t0 + 1000ms, c.answered, c.second);
    EXPECT_EQ(m.leading(), c.leads_after) << c.name;
    if (m.leading()) {
      m.OnAnswer(t0 + 2000ms, t0 + 2100ms, Answer::kFailed);
      EXPECT_FALSE(m.OnClock(t0 + 2699ms)) << c.name;
      EXPECT_TRUE(m.OnClock(t0 + 2700ms)) << c.name;
    }
    EXPECT_FALSE(m.leading()) << c.name;
    // Following again: it goes on trying to take the lease every third.
    EXPECT_EQ(m.NextAttemptAt(), t0 + (c.leads_after ? 3000ms : 2000ms)) << c.name;
  }
}

TEST(LeaseMachine, StepsDownAtOnceWhenTheLeaseIsNoLongerOurs) {
  LeaseMachine m(kTiming);
  m.OnAnswer(t0, t0 + 1ms, Answer::kOurs);
  EXPECT_TRUE(m.OnAnswer(t0 + 1000ms, t0 + 1001ms, Answer::kRefused));
  EXPECT_FALSE(m.leading());
  EXPECT_FALSE(m.OnClock(t0 + 10s));  // no second change
}

TEST(LeaseMachine, AnOwnLeaseAnsweredTooLateIsNotLedOn) {
  LeaseMachine m(kTiming);
  // The take was sent at t0 but answered when less than the margin was left.
  EXPECT_FALSE(m.OnAnswer(t0, t0 + 2750ms, Answer::kOurs));
  EXPECT_FALSE(m.leading());
  EXPECT_EQ(m.NextAttemptAt(), t0 + 1000ms);  // due at once: try again
}

TEST(LeaseMachine, ResignEndsLeadingOnceAndForGood) {
  LeaseMachine m(kTiming);
  m.OnAnswer(t0, t0 + 1ms, Answer::kOurs);
  EXPECT_TRUE(m.Resign());
  EXPECT_FALSE(m.leading());
  EXPECT_FALSE(m.OnClock(t0 + 10s));
  EXPECT_FALSE(m.Resign());
  // A renewal sent before the resignation and answered after it is not led on.
  EXPECT_FALSE(m.OnAnswer(t0 + 1000ms, t0 + 1010ms, Answer::kOurs));
  EXPECT_FALSE(m.leading());
  // Nor is a take that never led before.
  LeaseMachine never(kTiming);
  EXPECT_FALSE(never.Resign());
  EXPECT_FALSE(never.OnAnswer(t0, t0 + 1ms, Answer::kOurs));
  EXPECT_FALSE(never.leading());
}

}  // namespace
}  // namespace dravo::lease
