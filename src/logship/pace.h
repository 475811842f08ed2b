// The shipper's pause between takes: at least a set time from one take to
// the next.
//
// Asio sets the loop's timer descriptor again whenever the earliest deadline
// passes or comes nearer, so a pause set only once the one before has ended
// costs two system calls per record: one when it expires (to whatever
// deadline comes next), one when the next pause is set. While records wait,
// the pause after the next take is therefore set already at this take, on a
// second timer, a little later than it must end at the least; when this pause
// expires the descriptor goes straight to that deadline, and the next take
// finds its pause in place. A take that comes later than that little margin
// sets its pause anew.
#pragma once

#include <chrono>
#include <memory>

#include "runtime/runtime.h"

namespace dravo::logship {

class Pace {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // How much later than it must a pause set in advance may end.
  static constexpr std::chrono::nanoseconds kMargin = std::chrono::microseconds(500);

  explicit Pace(std::chrono::nanoseconds pause);
  ~Pace();
  Pace(const Pace&) = delete;
  Pace& operator=(const Pace&) = delete;

  // Waits until at least the pause has passed since `took`, the time of a
  // take; `more` says that records already wait for the next take. Not
  // cancellable: the shipper runs as long as the process.
  Task<void> After(TimePoint took, bool more);

  struct Alarm;  // a timer whose wait may begin before anyone waits on it

 private:
  std::chrono::nanoseconds pause_;
  std::shared_ptr<Alarm> alarms_[2];
  int current_ = 0;  // the alarm of the pause after the latest take
};

}  // namespace dravo::logship
