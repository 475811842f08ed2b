// LoopSaveCandle: the consumer loop of the candle request queue, and the
// ending of every request it takes.
#include "candle/consumer.h"

#include <utility>

#include "diag/line.h"
#include "logship/logger.h"
#include "ops/metrics.h"
#include "redis/client.h"

namespace dravo::candle {

// An ended request leaves the processing list only once Redis has removed
// it: while Redis is away the removal is tried again every kBrpopRetryPause
// (the consumer reports the outage meanwhile), and the request keeps its
// place in the backlog until then. A removal the server refuses while it
// still answers the takes would keep requests open for good, the backlog
// filling up without a word: the first failure of each removal is said on
// standard error (thinned to one a minute).
Task<void> EndRequest(CoreRef core, std::shared_ptr<TakenRequests> taken, std::string element) {
  for (bool first = true;; first = false) {
    auto removed = co_await core->RedisCli->LRem(taken->processing_list(), 1, element);
    if (!removed.err) break;
    if (first) {
      logship::DefaultLogger().LogLimited(
          logship::Level::kWarning, "end request",
          "removing an ended request from " + taken->processing_list() +
              " failed, it stays open and is tried again every " +
              diag::FormatDuration(kBrpopRetryPause) + ": " + removed.err->message);
    }
    co_await runtime::Sleep(kBrpopRetryPause);
  }
  taken->Ended(element);
}

namespace {

constexpr std::string_view kProtocolError = "redis: protocol error: ";

// What an earlier run left in the processing list goes back to the queue
// before anything new is taken. A failure counts as a failed take.
Task<Err> Recover(const Core& core, const TakenRequests& taken) {
  auto [moved, err] =
      co_await ReturnToQueue(*core.RedisCli, taken.processing_list(), taken.max_request_bytes());
  if (moved > 0) {
    ops::RequestsRecovered(ops::RecoveredFrom::kSelf, moved);
    logship::DefaultLogger().Log(logship::Level::kInfo,
                                 "recovered " + diag::CountOf(moved, "unfinished request") +
                                     " from " + taken.processing_list() + " onto " + kRestQueue);
  }
  co_return err;
}

// After a failed blocking move: its lost reply may have carried an element
// into the processing list, or it was refused for its length. The server's
// client of the dead connection is ended first, so it cannot take another
// one; an element too long goes to the refused list, unread; then whatever
// this process did not take goes back to the queue.
Task<Err> ReturnLostTakes(const Core& core, const TakenRequests& taken) {
  if (Err err = co_await core.RedisCli->EndLostBlockingClients()) co_return err;
  auto [refused, refuse_err] =
      co_await RefuseOversized(*core.RedisCli, taken.processing_list(), taken.max_request_bytes());
  if (refuse_err) co_return refuse_err;
  auto [returned, err] = co_await ReturnUnknown(*core.RedisCli, taken);
  if (returned > 0) {
    ops::RequestsRecovered(ops::RecoveredFrom::kSelf, returned);
    logship::DefaultLogger().Log(logship::Level::kInfo,
                                 "returned " + diag::CountOf(returned, "request") +
                                     " that a lost connection had moved into " +
                                     taken.processing_list() + " onto " + kRestQueue);
  }
  co_return err;
}

}  // namespace

Task<void> LoopSaveCandle(CoreRef core, std::shared_ptr<TakenRequests> taken) {
  bool recovered = false;
  bool take_lost = false;  // the last blocking move failed
  for (;;) {
    if (!recovered) {
      if (Err err = co_await Recover(*core, *taken)) {
        diag::Println("brpop err:", *err);
        co_await runtime::Sleep(kBrpopRetryPause);
        continue;
      }
      recovered = true;
    }
    if (take_lost) {
      if (Err err = co_await ReturnLostTakes(*core, *taken)) {
        diag::Println("brpop err:", *err);
        co_await runtime::Sleep(kBrpopRetryPause);
        continue;
      }
      take_lost = false;
    }
    co_await taken->WaitForRoom();
    auto moved = co_await core->RedisCli->BLMove(kRestQueue, taken->processing_list(),
                                                 redis::End::kRight, redis::End::kLeft, 0,
                                                 static_cast<uint64_t>(taken->max_request_bytes()));
    if (moved.err) {
      take_lost = true;
      diag::Println("brpop err:", *moved.err);
      // A reply the take cannot give (too long, of another kind, trickled)
      // is news on standard error too: it comes from the server, not the path.
      if (moved.err->message.starts_with(kProtocolError)) {
        logship::DefaultLogger().LogLimited(
            logship::Level::kError, "take protocol error",
            "the connection that takes requests was dropped: " + moved.err->message);
      }
      co_await runtime::Sleep(kBrpopRetryPause);
      continue;
    }
    if (!moved.value) continue;  // only a pop with a time-out of its own comes back empty
    std::string element = std::move(*moved.value);
    taken->Opened(element);
    ops::CandleRequestTaken();
    RestQueue q = ReadRestQueue(element);
    diag::Println("before: ", q.InstId);
    std::optional<std::string> inst_id = AcceptedInstId(q.InstId);
    if (!inst_id) {
      ops::CandleRequestFailed(ops::RequestFailure::kRefused);
      // A dropped request has ended too: nothing of it stays in the list.
      taken->tasks().Spawn(EndRequest(core, taken, std::move(element)));
      continue;
    }
    q.InstId = std::move(*inst_id);
    diag::Println("after: ", q.InstId);
    // Show is one line: printed here, it spares every waiting request a
    // coroutine frame of its own.
    Show(q);
    // Counted before the next look for room: the task starts later.
    RowsCounted waiting(taken, ExpectedRows(q.Limit));
    taken->tasks().Spawn(
        ServeRequest(std::move(q), std::move(element), core, taken, std::move(waiting)));
  }
}

}  // namespace dravo::candle
