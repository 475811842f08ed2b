// SetToKey, SaveUniKey and SaveToSortSet.
#include "candle/candle_store.h"

#include <algorithm>
#include <optional>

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

bool StoreProgress::Done() const {
  if (!refused && !(value_set && marked && index_settled)) return false;
  for (bool channel : published) {
    if (!channel) return false;
  }
  return true;
}

std::chrono::milliseconds StoreRetryPause(int failures) {
  constexpr std::chrono::milliseconds kFirst{500};
  constexpr std::chrono::milliseconds kLongest{5000};
  if (failures >= 5) return kLongest;
  return std::min(kLongest, kFirst * (1 << (failures - 1)));
}

namespace {

void Call(const QueueNext& queue_next) {
  // Calling an empty std::function throws, and the callback is empty by default.
  if (queue_next) queue_next();
}

}  // namespace

Task<Err> SetToKey(const Candle& candle, const Core& core, QueueNext queue_next,
                   StoreProgress* progress) {
  StoreProgress own;
  StoreProgress& p = progress != nullptr ? *progress : own;
  static const Row kNoRow;
  const Row& row = candle.Data ? *candle.Data : kNoRow;
  const int64_t ts = RowTimestamp(row);
  std::string key = CandleKey(candle.Period, candle.InstId, ts);
  // Made once for the row: the SET's value, and the Data of its published
  // message.
  if (p.row.json.empty()) p.row = RowForm(row);
  const std::string& row_json = p.row.json;
  const std::chrono::minutes lifetime(CandleLifetimeMinutes(PeriodToMinutes(candle.Period)));

  const PriceReading price = ReadPrice(ElementText(row, 5), ElementText(row, 6));
  if (price.volume_err && p.first_try) diag::Println("err of convert ts:", *price.volume_err);
  // NaN is not <= 0 and passes.
  if (price.price <= 0) {
    if (p.first_try) {
      diag::Println("price有问题", price.price, "dt: ", row_json, "from:", candle.From);
      ops::CandleRowRefused();
    }
    p.refused = true;
    Call(queue_next);
    co_return MakeErr("price有问题");
  }
  if (p.first_try) {
    diag::Println("setToKey:", key, "ts: ", "price: ", price.price, "from:", candle.From);
  }

  const int64_t seconds = std::chrono::seconds(lifetime).count();
  // Its answer is awaited only after the marker's commands are queued, so
  // they travel together.
  std::optional<Task<Err>> set;
  if (!p.value_set) set.emplace(core.RedisCli->Set(key, row_json, seconds));
  // The SET is written out already: the key goes on to the marker's commands.
  co_await SaveUniKey(core, std::move(key), lifetime, ts, std::move(queue_next), &p);
  if (set && !co_await std::move(*set)) p.value_set = true;
  co_return price.volume_ccy_err;
}

Task<void> SaveUniKey(const Core& core, std::string candle_key, std::chrono::minutes lifetime,
                      int64_t ts, QueueNext queue_next, StoreProgress* progress) {
  StoreProgress own;
  StoreProgress& p = progress != nullptr ? *progress : own;
  if (!p.marked) {
    const std::string marker = MarkerName(candle_key);
    const int64_t seconds = std::chrono::seconds(lifetime).count();
    // The EXPIRE goes out with the GETSET.
    Task<redis::Result<std::string>> getset = core.RedisCli->GetSet(marker, "1");
    Task<Err> expire = core.RedisCli->Expire(marker, seconds);
    const redis::Result<std::string> old = co_await std::move(getset);
    const Err expired = co_await std::move(expire);
    if (!old.err && !expired) p.marked = true;
    if (old.err || old.value.empty()) {
      // A failed GETSET counts as an unmarked key: the ZADD then reports.
      p.index_owed = true;
    } else if (!p.index_owed) {
      // Marked before this row's first look: another store indexed it. A
      // marker this row set itself on an earlier try leaves the ZADD owed.
      if (p.first_try) diag::Println("refName exist: ", marker);
      p.index_settled = true;
    }
  }
  if (p.index_settled) {
    Call(queue_next);
    co_return;
  }
  co_await SaveToSortSet(core, std::move(candle_key), ts, std::move(queue_next), &p);
}

Task<void> SaveToSortSet(const Core& core, std::string candle_key, int64_t ts, QueueNext queue_next,
                         StoreProgress* progress) {
  StoreProgress own;
  StoreProgress& p = progress != nullptr ? *progress : own;
  Task<redis::Result<int64_t>> zadd =
      core.RedisCli->ZAdd(IndexName(candle_key), static_cast<double>(ts), candle_key);
  Call(queue_next);
  const redis::Result<int64_t> added = co_await std::move(zadd);
  if (!added.err) p.index_settled = true;
  if (!p.first_try) co_return;
  if (added.err) {
    diag::Println("err of ma7|ma30 add to redis:", *added.err);
  } else {
    diag::Println("sortedSet added to redis:", added.value, candle_key);
  }
}

namespace {

// The PUBLISHes a try queues behind its last storage command: those of the
// channels still owed. On a first try every channel is owed, and the names
// are not copied.
struct OwedPublications {
  const Core& core;
  const Candle& candle;
  const std::vector<std::string>& channels;
  const StoreProgress& progress;
  std::vector<std::size_t> owed;  // the channels queued, when not all of them
  std::vector<Task<Err>> replies;

  void Queue() {
    // Made by SetToKey before it queues anything.
    const RowText* row = progress.row.json.empty() ? nullptr : &progress.row;
    if (std::none_of(progress.published.begin(), progress.published.end(),
                     [](bool published) { return published; })) {
      replies = QueuePublications(core, candle, channels, row);
      return;
    }
    std::vector<std::string> names;
    for (std::size_t i = 0; i < channels.size(); ++i) {
      if (progress.published[i]) continue;
      owed.push_back(i);
      names.push_back(channels[i]);
    }
    replies = QueuePublications(core, candle, names, row);
  }
  // The channel of the k-th reply.
  std::size_t ChannelOf(std::size_t k) const { return owed.empty() ? k : owed[k]; }
};

}  // namespace

Task<bool> StoreAndPublish(const Core& core, const Candle& candle,
                           const std::vector<std::string>& channels, StoreProgress& progress) {
  progress.published.resize(channels.size(), false);
  OwedPublications publications{core, candle, channels, progress, {}, {}};
  // One reference: the call is held without an allocation of its own.
  co_await SetToKey(
      candle, core, [&publications] { publications.Queue(); }, &progress);
  for (std::size_t k = 0; k < publications.replies.size(); ++k) {
    if (Err err = co_await std::move(publications.replies[k])) {
      if (progress.first_try) diag::Println("err of ma7|ma30 add to redis2:", *err, candle.From);
    } else {
      progress.published[publications.ChannelOf(k)] = true;
    }
  }
  progress.first_try = false;
  // Counted once: a row that is done is not tried again.
  const bool done = progress.Done();
  if (done && !progress.refused) ops::CandleRowStored();
  co_return done;
}

}  // namespace dravo::candle
