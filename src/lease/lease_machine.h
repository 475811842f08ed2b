// The decisions of the leader lease as a small state machine without I/O: when
// to send the next take or renewal, what an answer means for leading, and the
// instant by which an instance that could not renew must have stopped
// scheduling. All instants are on the monotonic clock and are measured from
// the moment a command was sent, so a slow answer never stretches the lease.
#pragma once

#include <chrono>

namespace dravo::lease {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

struct Timing {
  std::chrono::milliseconds lease;

  // Renewals (and, while following, attempts to take) come every third of
  // the lease, so two may fail before the lease could lapse.
  std::chrono::milliseconds RenewEvery() const { return lease / 3; }
  // Scheduling stops this long before the lease could have expired in Redis:
  // room for the two clocks running at slightly different rates.
  std::chrono::milliseconds Margin() const { return lease / 10; }
  // An instance's heartbeat lives this long: it is taken for dead only after
  // it has missed many beats, never for one slow moment.
  std::chrono::milliseconds HeartbeatLife() const { return lease * 3; }
};

// What the server said to a take (SET NX PX) or a renewal (compare-and-extend).
enum class Answer {
  kOurs,     // the lease is ours until sent + lease
  kRefused,  // another instance holds it, or (renewal) it is no longer ours
  kFailed,   // no answer: the command failed or timed out
};

class LeaseMachine {
 public:
  explicit LeaseMachine(Timing timing) : timing_(timing) {}

  bool leading() const { return leading_; }
  const Timing& timing() const { return timing_; }

  // When the next command is due: a renewal while leading, a take otherwise.
  // The first one is due at once.
  TimePoint NextAttemptAt() const;
  // While leading: the instant by which scheduling must have stopped.
  TimePoint StepDownAt() const { return valid_until_ - timing_.Margin(); }

  // The answer to the command sent at `sent`, arrived at `now`. Returns true
  // when leading changed. A lease that is ours but whose answer came too late
  // to lead on is not taken up.
  bool OnAnswer(TimePoint sent, TimePoint now, Answer answer);
  // Steps down once StepDownAt has come without a renewal; true when it did.
  bool OnClock(TimePoint now);
  // Stops leading at once and for good (the instance is stopping, or another
  // process took its name): an answer that arrives later is not taken up.
  // True when it led.
  bool Resign();

 private:
  Timing timing_;
  bool leading_ = false;
  bool resigned_ = false;
  bool sent_any_ = false;
  TimePoint last_sent_{};
  TimePoint valid_until_{};
};

}  // namespace dravo::lease
