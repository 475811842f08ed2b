// SetToKey, SaveUniKey and SaveToSortSet.
#include "candle/candle_store.h"

#include "candle/bar_minutes.h"
#include "candle/candle_forms.h"
#include "candle/candle_keys.h"
#include "candle/candle_publish.h"
#include "candle/number_text.h"
#include "diag/line.h"
#include "ops/metrics.h"
#include "redis/client.h"

namespace dravo::candle {

// Stores a candle through a chain of calls: SetToKey writes the row, SaveUniKey asks the marker
// whether the key is new, and SaveToSortSet enters a new key into the index. The queue_next
// callback travels down this chain and is called once on each path, wherever the last command is
// queued. StoreAndPublish uses it to queue the PUBLISHes.
PriceReading ReadPrice(std::string_view volume, std::string_view volume_ccy) {
  const FloatReading vol = ParseFloat64(volume);
  const FloatReading vol_ccy = ParseFloat64(volume_ccy);
  return {vol_ccy.value / vol.value, vol.err, vol_ccy.err};
}

namespace {

void Call(const QueueNext& queue_next) {
  // Calling an empty std::function throws, and the callback is empty by default.
  if (queue_next) queue_next();
}

}  // namespace

Task<Err> SetToKey(const Candle& candle, const Core& core, QueueNext queue_next) {
  static const Row kNoRow;
  const Row& row = candle.Data ? *candle.Data : kNoRow;
  const int64_t ts = RowTimestamp(row);
  const std::string key = CandleKey(candle.Period, candle.InstId, ts);
  const std::string row_json = RowJson(row);
  // For 15m this is 100 * sqrt(15) = 387.29, cut to 387 minutes, which is sent to Redis as 23220
  // seconds.
  const std::chrono::minutes lifetime(CandleLifetimeMinutes(PeriodToMinutes(candle.Period)));

  const PriceReading price = ReadPrice(ElementText(row, 5), ElementText(row, 6));
  if (price.volume_err) diag::Println("err of convert ts:", *price.volume_err);
  // NaN is not <= 0 and passes.
  if (price.price <= 0) {
    diag::Println("price有问题", price.price, "dt: ", row_json, "from:", candle.From);
    ops::CandleRowRefused();
    // A refused candle is not stored, but the callback still runs, so StoreAndPublish publishes it
    // all the same.
    Call(queue_next);
    co_return MakeErr("price有问题");
  }
  diag::Println("setToKey:", key, "ts: ", "price: ", price.price, "from:", candle.From);

  const int64_t seconds = std::chrono::seconds(lifetime).count();
  // Its answer is not read, so the marker's commands need not wait for it.
  Task<Err> set = core.RedisCli->Set(key, row_json, seconds);
  co_await SaveUniKey(core, key, lifetime, ts, std::move(queue_next));
  if (!co_await std::move(set)) ops::CandleRowStored();
  // An unread volume in currency counts as 0. Over a volume of 4 the price is 0 and was refused
  // above; over 0 it is NaN, so the row is stored and the error returned here.
  co_return price.volume_ccy_err;
}

Task<void> SaveUniKey(const Core& core, std::string candle_key, std::chrono::minutes lifetime,
                      int64_t ts, QueueNext queue_next) {
  const std::string marker = MarkerName(candle_key);
  const int64_t seconds = std::chrono::seconds(lifetime).count();
  // The EXPIRE's answer is not read: it goes out with the GETSET.
  Task<redis::Result<std::string>> getset = core.RedisCli->GetSet(marker, "1");
  Task<Err> expire = core.RedisCli->Expire(marker, seconds);
  // A failed GETSET counts as an unmarked key: the ZADD then reports.
  const redis::Result<std::string> old = co_await std::move(getset);
  co_await std::move(expire);
  if (!old.err && !old.value.empty()) {
    diag::Println("refName exist: ", marker);
    Call(queue_next);
    co_return;
  }
  co_await SaveToSortSet(core, std::move(candle_key), ts, std::move(queue_next));
}

Task<void> SaveToSortSet(const Core& core, std::string candle_key, int64_t ts,
                         QueueNext queue_next) {
  Task<redis::Result<int64_t>> zadd =
      core.RedisCli->ZAdd(IndexName(candle_key), static_cast<double>(ts), candle_key);
  // Must stand between queueing the ZADD and awaiting it, or the caller's commands would miss the
  // shared write.
  Call(queue_next);
  const redis::Result<int64_t> added = co_await std::move(zadd);
  if (added.err) {
    diag::Println("err of ma7|ma30 add to redis:", *added.err);
  } else {
    // The number is 1 for a new member and 0 when the key was already in the index.
    diag::Println("sortedSet added to redis:", added.value, candle_key);
  }
}

Task<void> StoreAndPublish(const Core& core, const Candle& candle,
                           std::vector<std::string> channels) {
  std::vector<Task<Err>> published;
  // The lambda fills a local by reference, which holds because SetToKey is awaited here and has
  // run the callback by the time it returns.
  co_await SetToKey(candle, core, [&] { published = QueuePublications(core, candle, channels); });
  co_await ReportPublications(std::move(published), candle.From);
}

}  // namespace dravo::candle
