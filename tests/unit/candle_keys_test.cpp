// Redis names of stored candles and the channels of their records.
#include "candle/candle_keys.h"

#include <gtest/gtest.h>

namespace dravo::candle {
namespace {

// The index name is made by replacing the last timestamp part of the key: candle15m|X|ts:1|ts:2
// loses only ts:2 and keeps the ts:1 that belongs to the instrument.
TEST(CandleKeys, KeyMarkerAndIndex) {
  struct Case {
    const char* period;
    const char* inst_id;
    int64_t ts;
    const char* key;
    const char* index;
  } cases[] = {
      {"15m", "BTC-USDT", 900, "candle15m|BTC-USDT|ts:900", "candle15m|BTC-USDT|sortedSet"},
      {"1D", "ETH-USDT", 1733925600000, "candle1D|ETH-USDT|ts:1733925600000",
       "candle1D|ETH-USDT|sortedSet"},
      {"15m", "BTC-USDT", -1500, "candle15m|BTC-USDT|ts:-1500", "candle15m|BTC-USDT|sortedSet"},
      {"", "", 0, "candle||ts:0", "candle||sortedSet"},
      // A "ts:" inside the instrument or bar stays in the index name.
      {"15m", "ts:X", 1, "candle15m|ts:X|ts:1", "candle15m|ts:X|sortedSet"},
      {"15m", "X|ts:1", 2, "candle15m|X|ts:1|ts:2", "candle15m|X|ts:1|sortedSet"},
      {"ts:", "BTC-USDT", 3, "candlets:|BTC-USDT|ts:3", "candlets:|BTC-USDT|sortedSet"},
  };
  for (const auto& c : cases) {
    const std::string key = CandleKey(c.period, c.inst_id, c.ts);
    EXPECT_EQ(key, c.key);
    EXPECT_EQ(MarkerName(key), std::string(c.key) + "|refer");
    // IndexName gets the finished key alone, so it must find the timestamp part in the text
    // itself.
    EXPECT_EQ(IndexName(key), c.index) << key;
  }
}

// The flag adds the inner channel after the common one. The demo suffix needs the exact text
// demoEnv; another letter case, a trailing space or a longer word leaves the channel unchanged.
TEST(CandleKeys, ChannelsAndDemoSuffix) {
  EXPECT_EQ(CandleChannels(false), std::vector<std::string>{"allCandles|publish"});
  EXPECT_EQ(CandleChannels(true),
            (std::vector<std::string>{"allCandles|publish", "allCandlesInner|publish"}));
  struct Case {
    const char* app_env;
    const char* want;
  } cases[] = {
      {"demoEnv", "allCandles|publish-demoEnv"},
      {nullptr, "allCandles|publish"},
      {"", "allCandles|publish"},
      {"demo", "allCandles|publish"},
      {"demoEnv2", "allCandles|publish"},
      {"DemoEnv", "allCandles|publish"},
      {"demoEnv ", "allCandles|publish"},
      {"productionEnv", "allCandles|publish"},
  };
  for (const auto& c : cases) {
    // A null environment value counts as unset. The message below checks for it too, as a null
    // character pointer must not be streamed.
    EXPECT_EQ(PublishChannel("allCandles|publish", c.app_env), c.want)
        << (c.app_env ? c.app_env : "(unset)");
  }
}

}  // namespace
}  // namespace dravo::candle
