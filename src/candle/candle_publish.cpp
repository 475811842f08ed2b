// AddToGeneralCandleChnl.
#include "candle/candle_publish.h"

#include <cstdlib>

#include "candle/candle_forms.h"
#include "candle/candle_keys.h"
#include "diag/line.h"
#include "redis/client.h"

namespace dravo::candle {

std::vector<Task<Err>> QueuePublications(const Core& core, const Candle& candle,
                                         const std::vector<std::string>& channels,
                                         const RowText* row) {
  const std::string message = row != nullptr ? CandleJson(candle, *row) : CandleJson(candle);
  std::vector<Task<Err>> replies;
  replies.reserve(channels.size());
  // The command is written out at the call: one text kept for the thread
  // serves every channel's name.
  thread_local std::string channel;
  for (const std::string& name : channels) {
    channel.clear();
    AppendPublishChannel(channel, name, std::getenv("APP_ENV"));
    replies.push_back(core.RedisCli->Publish(channel, message));
  }
  return replies;
}

Task<void> ReportPublications(std::vector<Task<Err>> replies, std::string from) {
  for (Task<Err>& reply : replies) {
    if (Err err = co_await std::move(reply)) {
      diag::Println("err of ma7|ma30 add to redis2:", *err, from);
    }
  }
}

Task<void> AddToGeneralCandleChnl(const Core& core, const Candle& candle,
                                  std::vector<std::string> channels) {
  // The message is encoded and From copied before the wait begins, so ReportPublications needs
  // nothing more from the candle.
  co_await ReportPublications(QueuePublications(core, candle, channels), candle.From);
}

}  // namespace dravo::candle
