// The fence before every action only the leader may take (a ticker snapshot, a
// scheduler firing, each push of a dispatch run). A leader frozen or cut off
// for longer than its lease may already have been replaced when it goes on:
// it asks the fence first, which answers from the monotonic clock whether the
// lease is still surely its own and, when it is not, steps the leader down
// before it acts. The pushes go through a script that pushes only while the
// lease holds this instance's name, so even a leader frozen between its check
// and its push cannot push once the lease is gone.
#pragma once

#include <functional>
#include <string>

#include "redis/result.h"
#include "runtime/runtime.h"

namespace dravo::redis {
class Client;
}

namespace dravo::lease {

class Fence {
 public:
  // The fence of an instance that always leads: it always holds, and pushes
  // are plain ones (such an instance sends no lease traffic).
  Fence() = default;
  // `still_leading` checks the clock and steps down when the lease may have
  // lapsed; `instance` and `token` are what the lease and the heartbeat hold
  // while they are this process's.
  Fence(std::function<bool()> still_leading, std::string instance, std::string token);

  // True while the lease is surely still this instance's.
  bool Holds() const { return !still_leading_ || still_leading_(); }

  // LPUSH `element` onto `queue`: true when pushed, false when the lease no
  // longer holds this instance's name (nothing was pushed).
  Task<redis::Result<bool>> Push(const redis::Client& client, std::string queue,
                                 std::string element) const;

 private:
  std::function<bool()> still_leading_;
  std::string instance_;
  std::string token_;
};

}  // namespace dravo::lease
