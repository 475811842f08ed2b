// Names of candle keys, markers, indexes and channels.
#include "candle/candle_keys.h"

#include <cstring>

namespace dravo::candle {

// Builds the Redis names by joining text. MarkerName and IndexName both start from the result of
// CandleKey, and IndexName searches for its "|ts:", so that separator must change in both places
// together.
std::string CandleKey(std::string_view period, std::string_view inst_id, int64_t ts) {
  std::string key = "candle";
  key += period;
  key += '|';
  key += inst_id;
  key += "|ts:";
  key += std::to_string(ts);
  return key;
}

std::string MarkerName(std::string_view candle_key) { return std::string(candle_key) + "|refer"; }

std::string IndexName(std::string_view candle_key) {
  const auto stamp = candle_key.rfind("|ts:");
  // The + 1 keeps the bar sign: in candle15m|BTC-USDT|ts:900 the match is at 18, so 19 characters
  // stay. Without any "ts:" the whole key is kept.
  const auto keep = stamp == std::string_view::npos ? candle_key.find("ts:") : stamp + 1;
  return std::string(candle_key.substr(0, keep)) + "sortedSet";
}

std::vector<std::string> CandleChannels(bool with_ws) {
  std::vector<std::string> channels{kAllCandles};
  if (with_ws) channels.emplace_back(kAllCandlesInner);
  return channels;
}

std::string PublishChannel(std::string_view name, const char* app_env) {
  std::string channel(name);
  if (app_env != nullptr && std::strcmp(app_env, "demoEnv") == 0) channel += "-demoEnv";
  return channel;
}

}  // namespace dravo::candle
