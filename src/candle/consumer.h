// The candle request queue consumer: pops requests from "restQueue", fetches
// their candles from the exchange and hands every row on to the log shipper
// and, when storage is switched on, to storage and publication.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "candle/rest_queue.h"
#include "candle/taken_requests.h"
#include "core/core.h"
#include "runtime/runtime.h"

namespace dravo::candle {

// The pause after a failed take: while Redis is down the loop retries once a
// second instead of spinning and flooding the output.
inline constexpr std::chrono::nanoseconds kBrpopRetryPause = std::chrono::seconds(1);

// Forever: first return what an earlier run left in the processing list to
// the queue (one line on standard error when there was any); then, whenever
// there is room (TakenRequests::WaitForRoom: the backlog, and the rows the
// shipper can post within the stop's budget), take the request at the tail of
// "restQueue" into the processing list (BLMOVE ... RIGHT LEFT 0), read it,
// drop or fix up its instrument ("before: " / "after: " lines) and start a
// task that runs ServeRequest. A request ends, and is removed from the
// processing list, when its fetch failed, its last row was handled (stored,
// when storage is on), or it was dropped. A failed recovery or take prints "brpop err:" and is
// tried again after kBrpopRetryPause. Never returns; stopped by cancellation.
Task<void> LoopSaveCandle(CoreRef core, std::shared_ptr<TakenRequests> taken);

// Carries out a taken request: fetches its candles ("restLink: " with the
// path and query; a failed fetch prints "cr.v5PublicInvoke err:") and handles
// the rows of the answer in order: rows that are not well formed are skipped;
// every other row becomes a raw candle that is logged and, when
// DRAVO_SAVECANDLE (read per row) is exactly "true", stored, published and
// followed by a pause of Duration / number of rows. Then EndRequest. A fetch
// that failed ends the request as failed; a row whose storage fails is tried
// again until it is stored, and the request stays open meanwhile. `waiting`
// is the request's share of the rows waiting for the shipper, counted from
// before the fetch.
Task<void> ServeRequest(RestQueue q, std::string element, CoreRef core,
                        std::shared_ptr<TakenRequests> taken, RowsCounted waiting);

// Removes an ended request's element from the processing list (tried again
// every kBrpopRetryPause while Redis is away), then counts it as ended.
Task<void> EndRequest(CoreRef core, std::shared_ptr<TakenRequests> taken, std::string element);

}  // namespace dravo::candle
