// The processing list's name, its return to the queue, and the open count.
#include "candle/taken_requests.h"

#include <algorithm>
#include <vector>
#include <charconv>

#include "candle/rest_queue.h"
#include "logship/logger.h"
#include "ops/metrics.h"

namespace dravo::candle {

std::string ProcessingListName(std::string_view instance) {
  return std::string(kRestQueue) + "|processing|" + std::string(instance);
}

namespace {

// Atomic in Redis: an element is never outside both lists, and an element
// refused for its length is looked at only there. The newest element sits at
// the head of the processing list; taking from the head and adding at the
// tail of the queue leaves the oldest at the very tail, where the consumer
// takes next. The element refused last is at the head of the refused list.
// Answers the number moved back, 1 once the list is empty (else 0), then the
// length of each element refused.
constexpr const char* kReturnScript = R"(
local limit = tonumber(ARGV[1])
local result = {0, 0}
local long = false
for i = 1, tonumber(ARGV[2]) do
  local e = redis.call('LPOP', KEYS[1])
  if not e then
    result[2] = 1
    break
  end
  if #e > limit then
    redis.call('LPUSH', KEYS[3], e)
    long = true
    result[#result + 1] = #e
  else
    redis.call('RPUSH', KEYS[2], e)
    result[1] = result[1] + 1
  end
end
if long then redis.call('LTRIM', KEYS[3], 0, tonumber(ARGV[3]) - 1) end
return result)";

// Elements per call of a script over a list: a long list never holds the
// server up for long, and the answer stays small.
constexpr int64_t kPerCall = 100;

// Finds the elements of the processing list over the bound and moves up to
// ARGV[3] of them to the refused list, the one refused last at its head;
// answers their lengths.
constexpr const char* kRefuseScript = R"(
local limit = tonumber(ARGV[1])
local most = tonumber(ARGV[3])
local n = redis.call('LLEN', KEYS[1])
local long = {}
local i = 0
while i < n and #long < most do
  for _, e in ipairs(redis.call('LRANGE', KEYS[1], i, i + 99)) do
    if #e > limit and #long < most then long[#long + 1] = e end
  end
  i = i + 100
end
local lengths = {}
for _, e in ipairs(long) do
  redis.call('LREM', KEYS[1], 1, e)
  redis.call('LPUSH', KEYS[2], e)
  lengths[#lengths + 1] = #e
end
if #long > 0 then redis.call('LTRIM', KEYS[2], 0, tonumber(ARGV[2]) - 1) end
return lengths)";

void ReportRefused(const std::string& processing, int64_t length, int64_t max_request_bytes) {
  logship::DefaultLogger().Error("refused an element of " + std::to_string(length) + " bytes in " +
                                 processing + ", over the request bound of " +
                                 std::to_string(max_request_bytes) +
                                 " bytes (DRAVO_MAX_REQUEST_BYTES): moved to " + kRefusedList);
}

}  // namespace

Task<std::pair<int64_t, Err>> ReturnToQueue(const redis::Client& client, std::string processing,
                                            int64_t max_request_bytes) {
  int64_t moved = 0;
  for (;;) {
    std::vector<std::string> keys{processing, kRestQueue, kRefusedList};
    std::vector<std::string> args{std::to_string(max_request_bytes), std::to_string(kPerCall),
                                  std::to_string(kRefusedKept)};
    auto round =
        co_await client.EvalIntegers(kReturnScript, std::move(keys), std::move(args), kPerCall + 2);
    if (round.err) co_return std::pair{moved, std::move(round.err)};
    if (round.value.size() < 2) co_return std::pair{moved, MakeErr("redis: short script answer")};
    moved += round.value[0];
    for (size_t i = 2; i < round.value.size(); i++) {
      ReportRefused(processing, round.value[i], max_request_bytes);
    }
    if (round.value[1] == 1) co_return std::pair<int64_t, Err>{moved, std::nullopt};
  }
}

Task<std::pair<int64_t, Err>> RefuseOversized(const redis::Client& client, std::string processing,
                                              int64_t max_request_bytes) {
  int64_t refused = 0;
  for (;;) {
    std::vector<std::string> keys{processing, kRefusedList};
    std::vector<std::string> args{std::to_string(max_request_bytes), std::to_string(kRefusedKept),
                                  std::to_string(kPerCall)};
    auto lengths =
        co_await client.EvalIntegers(kRefuseScript, std::move(keys), std::move(args), kPerCall);
    if (lengths.err) co_return std::pair{refused, std::move(lengths.err)};
    for (int64_t length : lengths.value) ReportRefused(processing, length, max_request_bytes);
    refused += static_cast<int64_t>(lengths.value.size());
    if (static_cast<int64_t>(lengths.value.size()) < kPerCall) {
      co_return std::pair<int64_t, Err>{refused, std::nullopt};
    }
  }
}

namespace {

// Removes the newest copy of the element from the processing list and adds
// it at the tail of the queue, or does nothing when it is no longer there.
constexpr const char* kReturnOne =
    "if redis.call('LREM', KEYS[1], 1, ARGV[1]) == 1 then "
    "redis.call('RPUSH', KEYS[2], ARGV[1]) return 1 end return 0";

// Pages of the processing list are read whole: at most this many bytes each.
constexpr int64_t kPageBytes = 8 << 20;

}  // namespace

Task<std::pair<int64_t, Err>> ReturnUnknown(const redis::Client& client,
                                            const TakenRequests& taken) {
  // Nothing is added to the list meanwhile (no take is under way), and what
  // is removed can only make an element be counted fewer times than it is
  // there, which leaves it in the list rather than sending an open one back.
  const int64_t page = std::clamp<int64_t>(kPageBytes / taken.max_request_bytes(), 1, kPerCall);
  std::unordered_map<std::string, int64_t> in_list;
  for (int64_t start = 0;; start += page) {
    auto listed = co_await client.LRange(taken.processing_list(), start, start + page - 1,
                                         static_cast<uint64_t>(taken.max_request_bytes()));
    if (listed.err) co_return std::pair<int64_t, Err>{0, std::move(listed.err)};
    for (std::string& element : listed.value) ++in_list[std::move(element)];
    if (static_cast<int64_t>(listed.value.size()) < page) break;
  }
  int64_t returned = 0;
  for (const auto& [element, count] : in_list) {
    for (int64_t surplus = count - taken.OpenCount(element); surplus > 0; --surplus) {
      std::vector<std::string> keys{taken.processing_list(), std::string(kRestQueue)};
      std::vector<std::string> args{element};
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

TakenRequests::TakenRequests(std::string processing_list, int64_t backlog, int64_t row_budget,
                             int64_t max_request_bytes)
    : processing_list_(std::move(processing_list)),
      backlog_(backlog),
      max_request_bytes_(max_request_bytes),
      row_budget_(row_budget) {}

void TakenRequests::AddRowsWaiting(int64_t delta) {
  rows_waiting_ += delta;
  if (delta < 0) changed_.NotifyAll();
}

Task<void> TakenRequests::WaitForRoom() {
  // One request is always let in, whatever it may bring: otherwise a budget
  // smaller than a page would stop the consumer for good. Both an ended
  // request and rows taken by the shipper make room.
  while (open() > 0 && (open() >= backlog_ || rows_waiting_ > row_budget_ - kAssumedRows)) {
    co_await changed_.WaitUntil(std::chrono::steady_clock::time_point::max());
  }
}

Task<bool> TakenRequests::WaitNoneOpen(std::chrono::steady_clock::time_point deadline) {
  co_return co_await open_.Wait(deadline);
}

bool TakenRequests::BeginStore() {
  if (storage_closed_) return false;
  storing_.Add();
  return true;
}

void TakenRequests::EndStore() { storing_.Done(); }

Task<void> TakenRequests::CloseStorage(std::chrono::steady_clock::time_point deadline) {
  storage_closed_ = true;
  changed_.NotifyAll();  // rows pausing before another try give up now
  co_await storing_.Wait(deadline);
}

Task<bool> TakenRequests::PauseWhileStorageOpen(std::chrono::nanoseconds pause) {
  const auto until = runtime::Monotonic() + pause;
  while (!storage_closed_ && runtime::Monotonic() < until) co_await changed_.WaitUntil(until);
  co_return !storage_closed_;
}

void TakenRequests::Opened(std::string_view element) {
  ++open_elements_[std::hash<std::string_view>{}(element)];
  open_.Add();
  ops::SetOpenBacklog(open_.count());
}

void TakenRequests::Ended(std::string_view element) {
  auto it = open_elements_.find(std::hash<std::string_view>{}(element));
  if (it != open_elements_.end() && --it->second == 0) open_elements_.erase(it);
  ended_++;
  open_.Done();
  changed_.NotifyAll();
  ops::SetOpenBacklog(open_.count());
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
