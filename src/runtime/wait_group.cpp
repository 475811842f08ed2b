// The wait group's waits, on the notifier that every Done wakes.
#include "runtime/wait_group.h"

namespace dravo::runtime {

void WaitGroup::Done() {
  count_--;
  changed_.NotifyAll();
}

Task<bool> WaitGroup::WaitAtMost(int64_t most, TimePoint deadline) {
  while (count_ > most && Monotonic() < deadline) co_await changed_.WaitUntil(deadline);
  co_return count_ <= most;
}

}  // namespace dravo::runtime
