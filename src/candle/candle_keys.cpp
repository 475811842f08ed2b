// Names of candle keys, markers, indexes and channels.
#include "candle/candle_keys.h"

#include <charconv>
#include <cstring>

namespace dravo::candle {

std::string CandleKey(std::string_view period, std::string_view inst_id, int64_t ts) {
  char digits[24];
  const std::string_view stamp(digits, std::to_chars(digits, digits + sizeof digits, ts).ptr);
  constexpr std::string_view kHead = "candle", kStamp = "|ts:";
  std::string key;
  key.reserve(kHead.size() + period.size() + 1 + inst_id.size() + kStamp.size() + stamp.size());
  key += kHead;
  key += period;
  key += '|';
  key += inst_id;
  key += kStamp;
  key += stamp;
  return key;
}

namespace {

// head + tail in one allocation.
std::string Joined(std::string_view head, std::string_view tail) {
  std::string joined;
  joined.reserve(head.size() + tail.size());
  joined += head;
  joined += tail;
  return joined;
}

}  // namespace

std::string MarkerName(std::string_view candle_key) { return Joined(candle_key, "|refer"); }

std::string IndexName(std::string_view candle_key) {
  const auto stamp = candle_key.rfind("|ts:");
  const auto keep = stamp == std::string_view::npos ? candle_key.find("ts:") : stamp + 1;
  return Joined(candle_key.substr(0, keep), "sortedSet");
}

const std::vector<std::string>& CandleChannels(bool with_ws) {
  static const std::vector<std::string> kOne{kAllCandles};
  static const std::vector<std::string> kBoth{kAllCandles, kAllCandlesInner};
  return with_ws ? kBoth : kOne;
}

void AppendPublishChannel(std::string& out, std::string_view name, const char* app_env) {
  out += name;
  if (app_env != nullptr && std::strcmp(app_env, "demoEnv") == 0) out += "-demoEnv";
}

std::string PublishChannel(std::string_view name, const char* app_env) {
  std::string channel;
  AppendPublishChannel(channel, name, app_env);
  return channel;
}

}  // namespace dravo::candle
