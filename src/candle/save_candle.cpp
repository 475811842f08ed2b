// ServeRequest: one request from its fetch to its end, in one frame.
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "candle/candle_keys.h"
#include "candle/candle_log.h"
#include "candle/candle_store.h"
#include "candle/consumer.h"
#include "diag/line.h"
#include "ops/metrics.h"

namespace dravo::candle {

namespace {

bool StorageSwitchedOn() {
  const char* v = std::getenv("DRAVO_SAVECANDLE");
  return v != nullptr && std::strcmp(v, "true") == 0;
}

// The answer's rows ("restLink: " and "cr.v5PublicInvoke result count:"), or
// none after a failed fetch ("cr.v5PublicInvoke err:"). Its own frame, the
// path and the answer's envelope are gone before the rows wait on the
// shipper: only the rows stay.
Task<std::optional<std::vector<Row>>> FetchRows(const RestQueue& q, const Core& core) {
  std::string path = CandlesPathAndQuery(q);
  diag::Println("restLink: ", path);
  auto [data, err] = co_await core.v5PublicInvoke(std::move(path));
  if (err) {
    diag::Println("cr.v5PublicInvoke err:", *err);
    ops::CandleRequestFailed(ops::RequestFailure::kFetch);
    co_return std::nullopt;
  }
  diag::Println("cr.v5PublicInvoke result count:", data->Data.size());
  co_return std::move(data->Data);
}

}  // namespace

// The frame that waits on the shipper for every row of a request: only the
// request, the rows and the candle at hand live across its waits; everything
// else happens in plain functions or in coroutines that have ended.
Task<void> ServeRequest(RestQueue q, std::string element, CoreRef core,
                        std::shared_ptr<TakenRequests> taken) {
  if (std::optional<std::vector<Row>> rows = co_await FetchRows(q, *core)) {
    const auto n = static_cast<int64_t>(rows->size());
    // Each row moves into its candle: the answer is not kept twice.
    for (Row& row : *rows) {
      if (!IsWellFormed(row)) continue;
      Candle candle = RawCandle(q.InstId, q.Bar, std::move(row), kFromRest);
      co_await PushToWriteLogChan(candle, *core);
      ops::CandleRowPosted();
      if (!StorageSwitchedOn()) continue;  // read again for every row
      // Stopping: the request goes back to the queue whole, to be served again.
      if (!taken->BeginStore()) co_return;
      // A candle refused by the price test is still published.
      co_await StoreAndPublish(*core, candle, CandleChannels(q.WithWs));
      taken->EndStore();
      if (q.Duration.count() > 0) co_await runtime::Sleep(q.Duration / n);
    }
    ops::CandleRequestEnded();
  }
  co_await EndRequest(std::move(core), std::move(taken), std::move(element));
}

}  // namespace dravo::candle
