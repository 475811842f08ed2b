// The candle request queue consumer: pops requests from "restQueue", fetches
// their candles from the exchange and hands every row on to the log shipper
// and, when storage is switched on, to storage and publication.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "candle/rest_queue.h"
#include "core/core.h"
#include "exchange/candle_data.h"
#include "runtime/runtime.h"

namespace dravo::candle {

// The pause after a failed BRPOP: while Redis is down the loop retries once a
// second instead of spinning and flooding the output.
inline constexpr std::chrono::nanoseconds kBrpopRetryPause = std::chrono::seconds(1);

// Forever: BRPOP "restQueue" 0 on the core's client, read the request, drop
// or fix up its instrument ("before: " / "after: " lines) and start a task
// that runs Show and Save. Never returns.
Task<void> LoopSaveCandle(CoreRef core);

// Fetches the request's candles ("restLink: " with the path and query) and
// hands them to SaveCandle; a failed fetch prints "cr.v5PublicInvoke err:".
Task<void> Save(RestQueue q, CoreRef core);

// Handles the rows of a candle answer in order: rows that are not well formed
// are skipped; every other row becomes a raw candle that is logged and, when
// DRAVO_SAVECANDLE (read per row) is exactly "true", stored, published and
// followed by a pause of span / number of rows.
Task<void> SaveCandle(CoreRef core, std::string inst_id, std::string bar,
                      std::shared_ptr<exchange::CandleData> data,
                      std::chrono::nanoseconds span, bool with_ws);

}  // namespace dravo::candle
