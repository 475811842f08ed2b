// A wake-up for tasks that wait for some state to change: a waiter sleeps
// until the next NotifyAll or its deadline, then looks at the state again.
// Owners keep the notifier alive as long as anything may wait on it.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "runtime/runtime.h"

namespace dravo::runtime {

class Notifier {
 public:
  // Returns at the next NotifyAll, at `deadline`, or when the waiting task is
  // cancelled (its next co_await then throws), whichever comes first.
  Task<void> WaitUntil(std::chrono::steady_clock::time_point deadline);
  // Wakes every task waiting now.
  void NotifyAll();

 private:
  std::vector<std::shared_ptr<asio::steady_timer>> waiters_;
};

}  // namespace dravo::runtime
