// Publication of a candle's record on the candle channels.
#pragma once

#include <string>
#include <vector>

#include "candle/candle.h"
#include "core/core.h"
#include "runtime/runtime.h"

namespace dravo::candle {

// Writes the candle's JSON form once and PUBLISHes it on each channel in
// order, with "-demoEnv" added when APP_ENV, read again per channel, is
// exactly "demoEnv". A failed PUBLISH prints "err of ma7|ma30 add to redis2:"
// with the error and From, and the next channel is tried. Awaited at once by
// its caller.
Task<void> AddToGeneralCandleChnl(const Core& core, const Candle& candle,
                                  std::vector<std::string> channels);

}  // namespace dravo::candle
