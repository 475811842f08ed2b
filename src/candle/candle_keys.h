// The Redis names of a stored candle: its key, its reference marker, its
// index, and the channels its record is published on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dravo::candle {

// "candle" + bar + "|" + instrument + "|ts:" + timestamp in decimal:
// candle15m|BTC-USDT|ts:900.
std::string CandleKey(std::string_view period, std::string_view inst_id, int64_t ts);

// The key + "|refer": marks a key that is already in its index.
std::string MarkerName(std::string_view candle_key);

// The key without its timestamp, + "sortedSet": candle15m|BTC-USDT|sortedSet.
// The timestamp part begins at the key's last "|ts:", so a "ts:" inside an
// instrument or bar from outside cannot put the key into another index.
std::string IndexName(std::string_view candle_key);

inline constexpr const char* kAllCandles = "allCandles|publish";
inline constexpr const char* kAllCandlesInner = "allCandlesInner|publish";

// The channels of a request: allCandles, then allCandlesInner when it asks;
// made once for the process, not for every row.
const std::vector<std::string>& CandleChannels(bool with_ws);

// The channel a name publishes on in the environment `app_env` (the value of
// APP_ENV, null when unset): name + "-demoEnv" exactly when it is "demoEnv".
std::string PublishChannel(std::string_view name, const char* app_env);
// The same appended to `out`.
void AppendPublishChannel(std::string& out, std::string_view name, const char* app_env);

}  // namespace dravo::candle
