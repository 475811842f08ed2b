// The processing list's name, its return to the queue, and the open count.
#include "candle/taken_requests.h"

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
  int64_t moved = 0;
  bool emptied = false;
  Err err;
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
}

}  // namespace

Task<std::pair<int64_t, Err>> ReturnToQueue(const redis::Client& client, std::string processing) {
  int64_t moved = 0;
  for (;;) {
    auto round = std::make_shared<MoveRound>();
    std::function<Task<void>(runtime::StopGroup&)> round_trip =
        [&](runtime::StopGroup& moves) -> Task<void> {
      // Started in order, each task hands its command to the connection
      // before it first waits.
      for (int i = 0; i < kMovesAtOnce; i++) moves.Spawn(MoveOne(client, processing, round));
      co_await moves.WaitEnded(std::chrono::steady_clock::time_point::max());
    };
    co_await runtime::WithGroup(std::move(round_trip));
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

TakenRequests::TakenRequests(std::string processing_list, int64_t backlog)
    : processing_list_(std::move(processing_list)), backlog_(backlog) {}

Task<void> TakenRequests::WaitForRoom() { co_await open_.WaitAtMost(backlog_ - 1); }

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
  co_await storing_.Wait(deadline);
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
  ops::SetOpenBacklog(open_.count());
}

}  // namespace dravo::candle
