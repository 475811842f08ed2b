// ServeRequest: one request from its fetch to its end.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "candle/candle_keys.h"
#include "candle/candle_log.h"
#include "candle/candle_store.h"
#include "candle/consumer.h"
#include "diag/line.h"
#include "exchange/answer_verdict.h"
#include "exchange/candle_data.h"
#include "logship/logger.h"
#include "ops/metrics.h"

namespace dravo::candle {

namespace {

bool StorageSwitchedOn() {
  const char* v = std::getenv("DRAVO_SAVECANDLE");
  return v != nullptr && std::strcmp(v, "true") == 0;
}

constexpr const char* kCandlesEndpoint = "/api/v5/market/candles";

// One warning per failed fetch, thinned per code: a schedule asking for a
// bar the exchange does not have fails the same way for every request.
void WarnFetchFailed(const RestQueue& q, const CandleFetch& fetch) {
  const std::string code = exchange::FailureCode(fetch.answered, fetch.status, fetch.code);
  const std::string msg =
      std::string("candle fetch failed: endpoint=") + kCandlesEndpoint + " instId=" + q.InstId +
      " bar=" + q.Bar + " status=" + std::to_string(fetch.status) + " code=" + fetch.code +
      " msg=" + fetch.msg + " tries=" + std::to_string(fetch.tries) + ": " + fetch.err->message;
  logship::DefaultLogger().LogLimited(
      logship::Level::kWarning, std::string("exchange ") + kCandlesEndpoint + " " + code, msg);
}

// The answer's rows ("restLink: " and "cr.v5PublicInvoke result count:"), or
// none after a failed fetch: "cr.v5PublicInvoke err:" when no envelope came,
// the count of the envelope the exchange refused the request with otherwise.
// Its own frame, the path and the answer's envelope are gone before the rows
// wait on the shipper: only the rows stay.
Task<std::optional<std::vector<Row>>> FetchRows(const RestQueue& q, const Core& core) {
  std::string path = CandlesPathAndQuery(q);
  diag::Println("restLink: ", path);
  CandleFetch fetch = co_await core.v5PublicInvoke(std::move(path));
  if (fetch.data) {
    diag::Println("cr.v5PublicInvoke result count:", fetch.data->Data.size());
  } else {
    diag::Println("cr.v5PublicInvoke err:", *fetch.err);
  }
  if (fetch.err) {
    WarnFetchFailed(q, fetch);
    ops::CandleRequestFailed(fetch.RefusedByExchange() ? ops::RequestFailure::kExchange
                                                       : ops::RequestFailure::kFetch);
    co_return std::nullopt;
  }
  if (!fetch.data->Data.empty()) ops::CandleFetchBroughtRows(q.Bar);
  // Rows that are not well formed are skipped without a line: only standard
  // error tells that the exchange's answer lost some (one entry a minute).
  const auto malformed = std::count_if(fetch.data->Data.begin(), fetch.data->Data.end(),
                                       [](const Row& row) { return !IsWellFormed(row); });
  if (malformed > 0) {
    logship::DefaultLogger().LogLimited(
        logship::Level::kWarning, "malformed candle rows",
        std::string("candle answer of ") + kCandlesEndpoint + " instId=" + q.InstId +
            " bar=" + q.Bar + ": " + std::to_string(malformed) + " of " +
            std::to_string(fetch.data->Data.size()) + " rows are not well formed and are skipped");
  }
  co_return std::move(fetch.data->Data);
}

// A request whose answer is in, while its rows go to the shipper one at a
// time. Between handing over a row and the shipper's take this, with the
// offer that points to it, is all that the request holds: no coroutine waits
// on the shipper for it, and the row's record is made only at the take.
struct RowsInService {
  std::string inst_id;
  std::string bar;
  std::chrono::nanoseconds duration;
  bool with_ws;
  std::string element;  // as taken, for its removal from the processing list
  // Not owned: the core's queue holds this request while it waits, and a
  // request owning the core would keep both alive for good.
  std::weak_ptr<const Core> core;
  std::shared_ptr<TakenRequests> taken;
  RowsCounted waiting;  // the rows not yet taken by the shipper
  std::vector<Row> rows;
  std::size_t next = 0;  // the row handed over, or the next one to look at
};
using Serving = std::unique_ptr<RowsInService>;

Candle RawCandleOf(RowsInService& r) {
  return RawCandle(r.inst_id, r.bar, std::move(r.rows[r.next]), kFromRest);
}

Task<void> AfterTaken(Serving s, Candle candle);

// Stores and publishes the row, trying again after a growing pause while
// Redis fails, until it is done (true) or storage is closed for the stop
// (false): the request then stays unfinished and goes back to the queue
// whole, to be served again. A candle refused by the price test is still
// published.
Task<bool> StoreRow(const RowsInService& r, const Core& core, const Candle& candle) {
  StoreProgress progress;
  // The key is named only in the lines of a row that failed.
  const auto key = [&candle] {
    return CandleKey(candle.Period, candle.InstId, RowTimestamp(*candle.Data));
  };
  for (int failures = 0;;) {
    if (!r.taken->BeginStore()) co_return false;
    const bool done = co_await StoreAndPublish(core, candle, CandleChannels(r.with_ws), progress);
    r.taken->EndStore();
    if (done) {
      if (failures > 0) {
        logship::DefaultLogger().Log(
            logship::Level::kInfo,
            "candle row " + key() + " stored after " + std::to_string(failures + 1) + " tries");
      }
      co_return true;
    }
    ++failures;
    const std::chrono::milliseconds pause = StoreRetryPause(failures);
    if (failures == 1) {
      logship::DefaultLogger().LogLimited(
          logship::Level::kWarning, "candle store",
          "storing candle row " + key() + " failed: trying again, first in " +
              diag::FormatDuration(pause) + "; the request ends once it is stored");
    }
    if (!co_await r.taken->PauseWhileStorageOpen(pause)) co_return false;
  }
}

// The hand-over of the row at `next`, with the candle's Id (a hash, cheaper
// kept than made again): taken, it becomes the candle's record and starts
// AfterTaken.
class RowOffer final : public WriteLogQueue::Offer {
 public:
  explicit RowOffer(Serving s) : s_(std::move(s)) {}
  void SetId(std::string id) { id_ = std::move(id); }
  WriteLogRef Take() override {
    s_->waiting.Set(static_cast<int64_t>(s_->rows.size() - s_->next - 1));
    Candle candle = RawCandleOf(*s_);
    candle.Id = std::move(id_);
    WriteLogRef record = CandleRecord(candle);
    TakenRequests& taken = *s_->taken;
    taken.tasks().Spawn(AfterTaken(std::move(s_), std::move(candle)));
    return record;
  }

 private:
  Serving s_;
  std::string id_;
};

// Hands the next well-formed row to the shipper and gives up `s` to it.
// False, keeping `s`, when no row is left.
bool HandNextRow(Serving& s, const Core& core) {
  RowsInService& r = *s;
  for (; r.next < r.rows.size(); r.next++) {
    if (!IsWellFormed(r.rows[r.next])) continue;
    r.waiting.Set(static_cast<int64_t>(r.rows.size() - r.next));
    Candle candle = RawCandleOf(r);
    auto offer = std::make_unique<RowOffer>(std::move(s));
    RowOffer& handed = *offer;
    PushToWriteLogChan(candle, core, std::move(offer));
    // The line is printed; the row waits in its place until the take, which
    // comes in a turn of the shipper's own.
    handed.SetId(std::move(candle.Id));
    r.rows[r.next] = std::move(*candle.Data);
    return true;
  }
  return false;
}

Task<void> EndServing(Serving s, CoreRef core) {
  s->waiting.Set(0);
  ops::CandleRequestEnded();
  co_await EndRequest(std::move(core), std::move(s->taken), std::move(s->element));
}

// The row whose record the shipper has taken: stored and published when
// storage is switched on (read again for every row), then the pause, then the
// next row or the end of the request.
Task<void> AfterTaken(Serving s, Candle candle) {
  RowsInService& r = *s;
  // Gone only when its owner let the core go: the request is left where it
  // is in the processing list.
  const CoreRef core = r.core.lock();
  if (!core) co_return;
  ops::CandleRowPosted();
  if (StorageSwitchedOn()) {
    if (!co_await StoreRow(r, *core, candle)) co_return;
    const auto n = static_cast<int64_t>(r.rows.size());
    if (r.duration.count() > 0) co_await runtime::Sleep(r.duration / n);
  }
  r.next++;
  if (!HandNextRow(s, *core)) co_await EndServing(std::move(s), core);
}

}  // namespace

// Only the fetch waits in a coroutine of the request's own; from the first
// row on, the request is data queued with its row's hand-over.
Task<void> ServeRequest(RestQueue q, std::string element, CoreRef core,
                        std::shared_ptr<TakenRequests> taken, RowsCounted waiting) {
  std::optional<std::vector<Row>> rows = co_await FetchRows(q, *core);
  if (!rows) {
    waiting.Set(0);
    co_await EndRequest(std::move(core), std::move(taken), std::move(element));
    co_return;
  }
  waiting.Set(static_cast<int64_t>(rows->size()));
  auto s = std::make_unique<RowsInService>(
      RowsInService{std::move(q.InstId), std::move(q.Bar), q.Duration, q.WithWs, std::move(element),
                    core, std::move(taken), std::move(waiting), std::move(*rows)});
  if (!HandNextRow(s, *core)) co_await EndServing(std::move(s), std::move(core));
}

}  // namespace dravo::candle
