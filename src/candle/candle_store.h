// Storage of a candle in Redis: the raw row under its time-stamped key with
// a lifetime, a marker beside it, and the key entered once into its index.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "candle/candle.h"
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

// Stores a raw candle: reads its price ("err of convert ts:" when the volume
// does not read), refuses a price <= 0 with the "price有问题" line and error,
// otherwise prints "setToKey:", SETs the row JSON under the candle key with
// the candle lifetime and calls SaveUniKey. Returns the refusal, or the error
// of reading the volume in currency. Awaited at once by its caller.
Task<Err> SetToKey(const Candle& candle, const Core& core);

// GETSETs the key's marker to 1 and renews its lifetime; a key not marked
// before goes to SaveToSortSet, a marked one prints "refName exist: ".
Task<void> SaveUniKey(const Core& core, std::string candle_key, std::chrono::minutes lifetime,
                      int64_t ts);

// ZADDs the key to its index with the timestamp as score and prints the
// number added, or the error.
Task<void> SaveToSortSet(const Core& core, std::string candle_key, int64_t ts);

}  // namespace dravo::candle
