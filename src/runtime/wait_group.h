// A count of pieces of work that have begun and not yet ended, and waits for
// it to fall: to zero (every task of a group has ended, every post has
// landed) or below a bound (room in a backlog). One primitive for every
// "count, notify, wait" of the system, so a missed notification or a waiter
// left hanging cannot happen in one place and not another.
#pragma once

#include <chrono>
#include <cstdint>

#include "runtime/notifier.h"
#include "runtime/runtime.h"

namespace dravo::runtime {

class WaitGroup {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add(int64_t n = 1) { count_ += n; }
  // Ends one piece of work and wakes the waiters.
  void Done();
  int64_t count() const { return count_; }

  // Waits until at most `most` pieces are counted, or until `deadline`; true
  // when the count is down to `most`. A cancelled waiter's next wait throws.
  Task<bool> WaitAtMost(int64_t most, TimePoint deadline = TimePoint::max());
  // Waits until nothing is counted, or until `deadline`; true when so.
  Task<bool> Wait(TimePoint deadline = TimePoint::max()) { return WaitAtMost(0, deadline); }

  // Counts one piece of work for as long as it lives.
  class Token {
   public:
    explicit Token(WaitGroup& group) : group_(&group) { group_->Add(); }
    Token(Token&& other) noexcept : group_(other.group_) { other.group_ = nullptr; }
    Token& operator=(Token&&) = delete;
    ~Token() {
      if (group_ != nullptr) group_->Done();
    }

   private:
    WaitGroup* group_;
  };

 private:
  int64_t count_ = 0;
  Notifier changed_;
};

}  // namespace dravo::runtime
