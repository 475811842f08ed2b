// AddToGeneralCandleChnl.
#include "candle/candle_publish.h"

#include <cstdlib>

#include "candle/candle_forms.h"
#include "candle/candle_keys.h"
#include "diag/line.h"
#include "redis/client.h"

namespace dravo::candle {

Task<void> AddToGeneralCandleChnl(const Core& core, const Candle& candle,
                                  std::vector<std::string> channels) {
  const std::string message = CandleJson(candle);
  for (const std::string& name : channels) {
    std::string channel = PublishChannel(name, std::getenv("APP_ENV"));
    if (Err err = co_await core.RedisCli->Publish(std::move(channel), message)) {
      diag::Println("err of ma7|ma30 add to redis2:", *err, candle.From);
    }
  }
}

}  // namespace dravo::candle
