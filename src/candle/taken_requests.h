// The requests a consumer has taken from "restQueue" and not yet ended. A
// request is taken by moving it atomically into the instance's processing
// list and ended by removing that exact element from it, so a request is in
// Redis the whole time: one the process did not end (a crash, a kill, a stop
// that ran out of time) goes back to "restQueue" and is served again.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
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
// A request is under 200 bytes; an element much longer is not one, and is
// never read into memory.
inline constexpr int64_t kDefaultMaxRequestBytes = 64 * 1024;
// Elements refused for their length wait here, newest first, for someone to
// look at them; the oldest beyond this many are dropped.
inline constexpr const char* kRefusedList = "restQueue|refused";
inline constexpr int64_t kRefusedKept = 1000;
// No bound on the rows waiting for the shipper (only the backlog holds).
inline constexpr int64_t kNoRowBudget = INT64_MAX;
// The rows a request is taken to bring before its answer says: the
// exchange's page when the request gives no limit (see ExpectedRows).
inline constexpr int64_t kAssumedRows = 100;
// The most rows one candle answer of the exchange holds.
inline constexpr int64_t kMostRowsPerAnswer = 300;

// The rows a request is expected to bring: its limit when that is a positive
// integer (at most kMostRowsPerAnswer), else kAssumedRows.
int64_t ExpectedRows(std::string_view limit);

// The records the shipper posts within `stop` at one per `pace`: what open
// requests may hold so that a stop can still finish them.
int64_t RowBudget(std::chrono::seconds stop, std::chrono::nanoseconds pace);

// "restQueue|processing|" + instance.
std::string ProcessingListName(std::string_view instance);

// Moves every element of `processing` back to the tail of "restQueue",
// oldest first, so they are the next ones served; an element longer than
// `max_request_bytes` goes to kRefusedList instead, inside Redis, unread
// (one error line on standard error each). Gives how many were moved back,
// and the error that stopped it (those moved until then stay moved).
Task<std::pair<int64_t, Err>> ReturnToQueue(const redis::Client& client, std::string processing,
                                            int64_t max_request_bytes);

// Moves every element of `processing` longer than `max_request_bytes` to
// kRefusedList inside Redis, without reading it here (one error line on
// standard error each, with its length). Gives how many were refused.
Task<std::pair<int64_t, Err>> RefuseOversized(const redis::Client& client, std::string processing,
                                              int64_t max_request_bytes);

class TakenRequests;

// Elements of the processing list that this process did not take: a
// blocking move whose reply was lost with its connection (a dead path) may
// still have moved one there. Each surplus element goes back to the tail of
// "restQueue", removed and added in one script, so it is never outside both
// lists. The list is read in pages whose elements may not be longer than the
// taken requests' bound: refuse the longer ones first. Gives how many went
// back.
Task<std::pair<int64_t, Err>> ReturnUnknown(const redis::Client& client,
                                            const TakenRequests& taken);

// The consumer's count of open requests, bounded by the backlog, and of
// the rows they will still hand to the shipper, bounded by the row budget.
class TakenRequests {
 public:
  TakenRequests(std::string processing_list, int64_t backlog, int64_t row_budget = kNoRowBudget,
                int64_t max_request_bytes = kDefaultMaxRequestBytes);

  const std::string& processing_list() const { return processing_list_; }
  int64_t backlog() const { return backlog_; }
  // The longest element taken as a request.
  int64_t max_request_bytes() const { return max_request_bytes_; }
  int64_t open() const { return open_.count(); }  // taken and not yet ended
  int64_t ended() const { return ended_; }        // ended since the start
  int64_t row_budget() const { return row_budget_; }
  // Rows of open requests not yet taken by the shipper: those of answers
  // in, and those expected from fetches not yet answered.
  int64_t rows_waiting() const { return rows_waiting_; }
  void AddRowsWaiting(int64_t delta);

  // Returns once another request may be taken: none is open, or fewer than
  // `backlog` are and the rows waiting, with kAssumedRows more for the next
  // request, fit in the row budget.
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
  bool storage_closed() const { return storage_closed_; }
  // A pause of a row whose storage failed, before it is tried again: false,
  // at once, when storage closes meanwhile.
  Task<bool> PauseWhileStorageOpen(std::chrono::nanoseconds pause);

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
  int64_t max_request_bytes_;
  runtime::WaitGroup open_;
  int64_t ended_ = 0;
  int64_t row_budget_;
  int64_t rows_waiting_ = 0;
  bool storage_closed_ = false;
  runtime::WaitGroup storing_;
  // Room for a request (one ended, rows taken by the shipper), or storage closed.
  runtime::Notifier changed_;
  std::unordered_map<size_t, int64_t> open_elements_;  // hash of the element -> open requests
  runtime::StopGroup tasks_;
};

// One request's share of its TakenRequests' waiting rows, given back when
// it goes, however the request ends.
class RowsCounted {
 public:
  RowsCounted(std::shared_ptr<TakenRequests> taken, int64_t rows);
  RowsCounted(RowsCounted&& other) noexcept;
  RowsCounted& operator=(RowsCounted&&) = delete;
  ~RowsCounted();

  void Set(int64_t rows);

 private:
  std::shared_ptr<TakenRequests> taken_;
  int64_t rows_ = 0;
};

}  // namespace dravo::candle
