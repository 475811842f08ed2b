// The requests a consumer has taken from "restQueue" and not yet ended. A
// request is taken by moving it atomically into the instance's processing
// list and ended by removing that exact element from it, so a request is in
// Redis the whole time: one the process did not end (a crash, a kill, a stop
// that ran out of time) goes back to "restQueue" and is served again.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "diag/error.h"
#include "redis/client.h"
#include "runtime/runtime.h"
#include "runtime/stop.h"
#include "runtime/wait_group.h"

namespace dravo::candle {

inline constexpr int64_t kDefaultBacklog = 1000;

// "restQueue|processing|" + instance.
std::string ProcessingListName(std::string_view instance);

// Moves every element of `processing` back to the tail of "restQueue",
// oldest first, so they are the next ones served. Gives how many were moved,
// and the error that stopped it (those moved until then stay moved).
Task<std::pair<int64_t, Err>> ReturnToQueue(const redis::Client& client, std::string processing);

class TakenRequests;

// Elements of the processing list that this process did not take: a
// blocking move whose reply was lost with its connection (a dead path) may
// still have moved one there. Each surplus element goes back to the tail of
// "restQueue", removed and added in one script, so it is never outside both
// lists. Gives how many went back.
Task<std::pair<int64_t, Err>> ReturnUnknown(const redis::Client& client,
                                            const TakenRequests& taken);

// The consumer's count of open requests, bounded by the backlog.
class TakenRequests {
 public:
  TakenRequests(std::string processing_list, int64_t backlog);

  const std::string& processing_list() const { return processing_list_; }
  int64_t backlog() const { return backlog_; }
  int64_t open() const { return open_.count(); }  // taken and not yet ended
  int64_t ended() const { return ended_; }        // ended since the start

  // Returns once fewer than `backlog` requests are open.
  Task<void> WaitForRoom();
  // Waits until no request is open, or until `deadline`; true when none is.
  Task<bool> WaitNoneOpen(std::chrono::steady_clock::time_point deadline);

  // A row's storage (its marker, then its index entry) must not be cut in
  // two by the end of the process: a candle marked but left out of its index
  // would stay out of it when its request is served again. Rows begin to be
  // stored only while storage is open; CloseStorage shuts it and waits for
  // the rows begun, until `deadline`.
  bool BeginStore();  // false once storage is closed
  void EndStore();
  Task<void> CloseStorage(std::chrono::steady_clock::time_point deadline);

  // The tasks that serve the open requests: they go on after taking has
  // stopped, until the stop has waited for them as long as it may.
  runtime::StopGroup& tasks() { return tasks_; }

  void Opened(std::string_view element);
  void Ended(std::string_view element);
  // How many open requests are this element. Elements are kept as hashes: a
  // collision can only leave an unknown element in the list until the next
  // start, never send an open one back.
  int64_t OpenCount(std::string_view element) const;

 private:
  std::string processing_list_;
  int64_t backlog_;
  runtime::WaitGroup open_;
  int64_t ended_ = 0;
  bool storage_closed_ = false;
  runtime::WaitGroup storing_;
  std::unordered_map<size_t, int64_t> open_elements_;  // hash of the element -> open requests
  runtime::StopGroup tasks_;
};

}  // namespace dravo::candle
