// Storage of a candle in Redis: the raw row under its time-stamped key with
// a lifetime, a marker beside it, and the key entered once into its index.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "candle/candle.h"
#include "candle/candle_forms.h"
#include "core/core.h"
#include "diag/error.h"
#include "runtime/runtime.h"

namespace dravo::candle {

struct PriceReading {
  double price = 0;    // volume in currency / volume: 0/0 is NaN, x/0 is +-Inf
  Err volume_err;      // element 5 did not read (0 taken)
  Err volume_ccy_err;  // element 6 did not read (0 taken)
};

// The price of a candle from its volume and volume-in-currency texts.
PriceReading ReadPrice(std::string_view volume, std::string_view volume_ccy);

// What of one row's storage is done, kept across its tries: a try sends
// only the commands still owed, and only the first try prints.
struct StoreProgress {
  bool first_try = true;
  bool refused = false;         // the price test refused the candle: nothing to store
  bool value_set = false;       // SET answered
  bool marked = false;          // GETSET and EXPIRE answered
  bool index_owed = false;      // the marker was absent, or unknown, at a look: ZADD owed
  bool index_settled = false;   // ZADD answered, or the key was marked before
  std::vector<bool> published;  // by channel
  RowText row;                  // the row's JSON form, made at the first try that needs it
  // Stored (or refused) and published on every channel.
  bool Done() const;
};

// The pause before the next try of a row whose storage failed `failures`
// times: 0.5 s, doubling up to 5 s.
std::chrono::milliseconds StoreRetryPause(int failures);

// Called once the last storage command of a candle is queued (or at once for
// a refused candle), before its reply is awaited: what the caller queues here
// travels in the same write.
using QueueNext = std::function<void()>;

// Stores a raw candle: reads its price ("err of convert ts:" when the volume
// does not read), refuses a price <= 0 with the "price有问题" line and error,
// otherwise prints "setToKey:", SETs the row JSON under the candle key with
// the candle lifetime and calls SaveUniKey; the SET, GETSET and EXPIRE go out
// together. Returns the refusal, or the error of reading the volume in
// currency; whether the commands went through is kept in `progress` (a
// try's own when none is given), which a later try of the same row passes
// again. Awaited at once by its caller.
Task<Err> SetToKey(const Candle& candle, const Core& core, QueueNext queue_next = {},
                   StoreProgress* progress = nullptr);

// GETSETs the key's marker to 1 and renews its lifetime; a key not marked
// before goes to SaveToSortSet, a marked one prints "refName exist: ".
Task<void> SaveUniKey(const Core& core, std::string candle_key, std::chrono::minutes lifetime,
                      int64_t ts, QueueNext queue_next = {}, StoreProgress* progress = nullptr);

// ZADDs the key to its index with the timestamp as score and prints the
// number added, or the error.
Task<void> SaveToSortSet(const Core& core, std::string candle_key, int64_t ts,
                         QueueNext queue_next = {}, StoreProgress* progress = nullptr);

// One try of SetToKey, then AddToGeneralCandleChnl, with the PUBLISHes
// queued right behind the candle's last storage command; only what
// `progress` says is still owed is sent. True once nothing is owed. Awaited
// at once by its caller, which keeps `channels` until then.
Task<bool> StoreAndPublish(const Core& core, const Candle& candle,
                           const std::vector<std::string>& channels, StoreProgress& progress);

}  // namespace dravo::candle
