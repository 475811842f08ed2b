// The lease decisions.
#include "lease/lease_machine.h"

namespace dravo::lease {

TimePoint LeaseMachine::NextAttemptAt() const {
  if (!sent_any_) return TimePoint::min();
  return last_sent_ + timing_.RenewEvery();
}

bool LeaseMachine::OnAnswer(TimePoint sent, TimePoint now, Answer answer) {
  sent_any_ = true;
  if (sent > last_sent_) last_sent_ = sent;
  if (resigned_) return false;
  const bool was_leading = leading_;
  switch (answer) {
    case Answer::kOurs:
      // The server set the expiry no earlier than `sent`, so the lease holds
      // at least until sent + lease on our clock.
      if (sent + timing_.lease > valid_until_) valid_until_ = sent + timing_.lease;
      leading_ = now < StepDownAt();
      break;
    case Answer::kRefused:
      leading_ = false;
      break;
    case Answer::kFailed:
      // Only the clock decides: the lease may still be ours for a while.
      OnClock(now);
      break;
  }
  return leading_ != was_leading;
}

bool LeaseMachine::OnClock(TimePoint now) {
  if (!leading_ || now < StepDownAt()) return false;
  leading_ = false;
  return true;
}

bool LeaseMachine::Resign() {
  const bool was_leading = leading_;
  leading_ = false;
  resigned_ = true;
  return was_leading;
}

}  // namespace dravo::lease
