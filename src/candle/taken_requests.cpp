// The processing list's name, its return to the queue, and the open count.
#include "candle/taken_requests.h"

#include "candle/rest_queue.h"
#include "ops/metrics.h"

namespace dravo::candle {

std::string ProcessingListName(std::string_view instance) {
  return std::string(kRestQueue) + "|processing|" + std::string(instance);
}

Task<std::pair<int64_t, Err>> ReturnToQueue(const redis::Client& client, std::string processing) {
  // The newest element sits at the head of the processing list. Taking from
  // the head and adding at the tail of the queue leaves the oldest at the
  // very tail, where the consumer takes next; each move is atomic, so no
  // element is ever outside both lists.
  int64_t moved = 0;
  for (;;) {
    auto one = co_await client.LMove(processing, kRestQueue, redis::End::kLeft, redis::End::kRight);
    if (one.err) co_return std::pair{moved, std::move(one.err)};
    if (!one.value) co_return std::pair{moved, Err{}};
    moved++;
  }
}

TakenRequests::TakenRequests(std::string processing_list, int64_t backlog)
    : processing_list_(std::move(processing_list)), backlog_(backlog) {}

Task<void> TakenRequests::WaitForRoom() {
  while (open_ >= backlog_) {
    co_await changed_.WaitUntil(std::chrono::steady_clock::time_point::max());
  }
}

Task<bool> TakenRequests::WaitNoneOpen(std::chrono::steady_clock::time_point deadline) {
  while (open_ > 0 && runtime::Monotonic() < deadline) co_await changed_.WaitUntil(deadline);
  co_return open_ == 0;
}

void TakenRequests::Opened() { ops::SetOpenBacklog(++open_); }

void TakenRequests::Ended() {
  ops::SetOpenBacklog(--open_);
  ended_++;
  changed_.NotifyAll();
}

}  // namespace dravo::candle
