// Save and SaveCandle: one request from its fetch to its last row.
#include <cstdlib>
#include <cstring>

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

// The path is made in a function of its own so that it does not stay in the
// frame of every request while the request waits on the log shipper.
std::string LoggedPath(const RestQueue& q) {
  std::string path = CandlesPathAndQuery(q);
  diag::Println("restLink: ", path);
  return path;
}

}  // namespace

Task<void> Save(RestQueue q, CoreRef core) {
  auto [data, err] = co_await core->v5PublicInvoke(LoggedPath(q));
  if (err) {
    diag::Println("cr.v5PublicInvoke err:", *err);
    co_return ops::CandleRequestFailed(ops::RequestFailure::kFetch);
  }
  diag::Println("cr.v5PublicInvoke result count:", data->Data.size());
  co_await SaveCandle(std::move(core), std::move(q.InstId), std::move(q.Bar), std::move(data),
                      q.Duration, q.WithWs);
  ops::CandleRequestEnded();
}

Task<void> SaveCandle(CoreRef core, std::string inst_id, std::string bar,
                      std::shared_ptr<exchange::CandleData> data, std::chrono::nanoseconds span,
                      bool with_ws) {
  const auto n = static_cast<int64_t>(data->Data.size());
  // Each row moves into its candle: the answer is not kept twice.
  for (Row& row : data->Data) {
    if (!IsWellFormed(row)) continue;
    Candle candle = RawCandle(inst_id, bar, std::move(row), kFromRest);
    co_await PushToWriteLogChan(candle, *core);
    ops::CandleRowPosted();
    if (!StorageSwitchedOn()) continue;  // read again for every row
    // A candle refused by the price test is still published.
    co_await StoreAndPublish(*core, candle, CandleChannels(with_ws));
    if (span.count() > 0) co_await runtime::Sleep(span / n);
  }
}

}  // namespace dravo::candle
