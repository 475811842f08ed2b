// The processing list's name, its return to the queue, and the open count.
#include "candle/taken_requests.h"

#include <algorithm>
#include <charconv>

#include "candle/rest_queue.h"
#include "ops/metrics.h"

namespace dravo::candle {

std::string ProcessingListName(std::string_view instance) {
  return std::string(kRestQueue) + "|processing|" + std::string(instance);
}

namespace {

// Moves sent together: they travel pipelined on the client's one shared
// connection, which keeps their order, so a long list goes back in a few
// round trips instead of one per element.
constexpr int kMovesAtOnce = 100;

struct MoveRound {
  int pending = 0;
  int64_t moved = 0;
  bool emptied = false;
  Err err;
  runtime::Notifier settled;
};

Task<void> MoveOne(redis::Client client, std::string processing, std::shared_ptr<MoveRound> round) {
  // The newest element sits at the head of the processing list. Taking from
  // the head and adding at the tail of the queue leaves the oldest at the
  // very tail, where the consumer takes next; each move is atomic, so no
  // element is ever outside both lists.
  auto one = co_await client.LMove(processing, kRestQueue, redis::End::kLeft, redis::End::kRight);
  if (one.err) {
    if (!round->err) round->err = std::move(one.err);
  } else if (one.value) {
    round->moved++;
  } else {
    round->emptied = true;
  }
  if (--round->pending == 0) round->settled.NotifyAll();
}

}  // namespace

Task<std::pair<int64_t, Err>> ReturnToQueue(const redis::Client& client, std::string processing) {
  int64_t moved = 0;
  for (;;) {
    auto round = std::make_shared<MoveRound>();
    round->pending = kMovesAtOnce;
    // Started in order, each task hands its command to the connection before
    // it first waits.
    for (int i = 0; i < kMovesAtOnce; i++) runtime::Spawn(MoveOne(client, processing, round));
    while (round->pending > 0) {
      co_await round->settled.WaitUntil(std::chrono::steady_clock::time_point::max());
    }
    moved += round->moved;
    if (round->err || round->emptied) co_return std::pair{moved, std::move(round->err)};
  }
}

namespace {

// Removes the newest copy of the element from the processing list and adds
// it at the tail of the queue, or does nothing when it is no longer there.
constexpr const char* kReturnOne =
    "if redis.call('LREM', KEYS[1], 1, ARGV[1]) == 1 then "
    "redis.call('RPUSH', KEYS[2], ARGV[1]) return 1 end return 0";

}  // namespace

Task<std::pair<int64_t, Err>> ReturnUnknown(const redis::Client& client,
                                            const TakenRequests& taken) {
  auto listed = co_await client.LRange(taken.processing_list(), 0, -1);
  if (listed.err) co_return std::pair<int64_t, Err>{0, std::move(listed.err)};
  std::unordered_map<std::string_view, int64_t> in_list;
  for (const std::string& element : listed.value) ++in_list[element];
  int64_t returned = 0;
  for (const auto& [element, count] : in_list) {
    for (int64_t surplus = count - taken.OpenCount(element); surplus > 0; --surplus) {
      std::vector<std::string> keys{taken.processing_list(), std::string(kRestQueue)};
      std::vector<std::string> args{std::string(element)};
      auto moved = co_await client.EvalInteger(kReturnOne, std::move(keys), std::move(args));
      if (moved.err) co_return std::pair<int64_t, Err>{returned, std::move(moved.err)};
      returned += moved.value;
    }
  }
  co_return std::pair<int64_t, Err>{returned, std::nullopt};
}

int64_t TakenRequests::OpenCount(std::string_view element) const {
  auto it = open_elements_.find(std::hash<std::string_view>{}(element));
  return it == open_elements_.end() ? 0 : it->second;
}

int64_t ExpectedRows(std::string_view limit) {
  int64_t n = 0;
  const char* end = limit.data() + limit.size();
  auto [at, ec] = std::from_chars(limit.data(), end, n);
  if (limit.empty() || ec != std::errc() || at != end || n <= 0) return kAssumedRows;
  return std::min(n, kMostRowsPerAnswer);
}

int64_t RowBudget(std::chrono::seconds stop, std::chrono::nanoseconds pace) {
  if (pace.count() <= 0) return kNoRowBudget;
  return std::chrono::nanoseconds(stop) / pace;
}

TakenRequests::TakenRequests(std::string processing_list, int64_t backlog, int64_t row_budget)
    : processing_list_(std::move(processing_list)), backlog_(backlog), row_budget_(row_budget) {}

void TakenRequests::AddRowsWaiting(int64_t delta) {
  rows_waiting_ += delta;
  if (delta < 0) changed_.NotifyAll();
}

Task<void> TakenRequests::WaitForRoom() {
  // One request is always let in, whatever it may bring: otherwise a budget
  // smaller than a page would stop the consumer for good.
  while (open_ > 0 && (open_ >= backlog_ || rows_waiting_ > row_budget_ - kAssumedRows)) {
    co_await changed_.WaitUntil(std::chrono::steady_clock::time_point::max());
  }
}

Task<bool> TakenRequests::WaitNoneOpen(std::chrono::steady_clock::time_point deadline) {
  while (open_ > 0 && runtime::Monotonic() < deadline) co_await changed_.WaitUntil(deadline);
  co_return open_ == 0;
}

bool TakenRequests::BeginStore() {
  if (storage_closed_) return false;
  storing_++;
  return true;
}

void TakenRequests::EndStore() {
  storing_--;
  changed_.NotifyAll();
}

Task<void> TakenRequests::CloseStorage(std::chrono::steady_clock::time_point deadline) {
  storage_closed_ = true;
  changed_.NotifyAll();  // rows pausing before another try give up now
  while (storing_ > 0 && runtime::Monotonic() < deadline) co_await changed_.WaitUntil(deadline);
}

Task<bool> TakenRequests::PauseWhileStorageOpen(std::chrono::nanoseconds pause) {
  const auto until = runtime::Monotonic() + pause;
  while (!storage_closed_ && runtime::Monotonic() < until) co_await changed_.WaitUntil(until);
  co_return !storage_closed_;
}

void TakenRequests::Opened(std::string_view element) {
  ++open_elements_[std::hash<std::string_view>{}(element)];
  ops::SetOpenBacklog(++open_);
}

void TakenRequests::Ended(std::string_view element) {
  auto it = open_elements_.find(std::hash<std::string_view>{}(element));
  if (it != open_elements_.end() && --it->second == 0) open_elements_.erase(it);
  ops::SetOpenBacklog(--open_);
  ended_++;
  changed_.NotifyAll();
}

RowsCounted::RowsCounted(std::shared_ptr<TakenRequests> taken, int64_t rows)
    : taken_(std::move(taken)) {
  Set(rows);
}

RowsCounted::RowsCounted(RowsCounted&& other) noexcept
    : taken_(std::move(other.taken_)), rows_(std::exchange(other.rows_, 0)) {}

RowsCounted::~RowsCounted() {
  if (taken_) Set(0);
}

void RowsCounted::Set(int64_t rows) {
  taken_->AddRowsWaiting(rows - rows_);
  rows_ = rows;
}

}  // namespace dravo::candle
