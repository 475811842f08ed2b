// The ticker snapshot loop: once a minute the exchange's spot tickers are
// fetched, and each USDT spot ticker on the watch list is handed to the log
// shipper and published on the ticker channel.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "core/core.h"
#include "diag/error.h"
#include "lease/fence.h"
#include "runtime/runtime.h"

namespace dravo::ticker {

inline constexpr std::chrono::nanoseconds kSnapshotPeriod = std::chrono::seconds(60);
inline constexpr const char* kTickersPath = "/api/v5/market/tickers?instType=SPOT";
inline constexpr const char* kTagPrefix = "vembrel.log.ticker.";

// The signed GET of all spot tickers, its result and error as RestInvoke gave them.
Task<std::pair<std::shared_ptr<exchange::RESTAPIResult>, Err>> GetAllTickerInfo(const Core& core);

// "tickerInfo|publish", with "-demoEnv" when APP_ENV is exactly "demoEnv"
// (read at every call).
std::string TickerChannel();

// Whether a ticker is kept: a USDT-quoted spot instrument.
bool IsUsdtSpot(const std::string& inst_id, const std::string& inst_type);

// One snapshot. It is taken only while `fence` holds, asked before the call
// and again before the first record goes out (the call may take long).
Task<void> RestTicker(CoreRef core, lease::Fence fence = {});

// The first snapshot at once and awaited; then one new snapshot task per
// period, without waiting for earlier ones. Never returns; when it is
// cancelled, the snapshots still running are cancelled and waited for.
Task<void> LoopRestTicker(CoreRef core, std::chrono::nanoseconds period = kSnapshotPeriod,
                          lease::Fence fence = {});

}  // namespace dravo::ticker
