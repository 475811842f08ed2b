// LoopSaveCandle: the consumer loop of the candle request queue.
#include "candle/consumer.h"

#include <utility>

#include "diag/line.h"
#include "redis/client.h"

namespace dravo::candle {

Task<void> LoopSaveCandle(CoreRef core) {
  for (;;) {
    redis::Result<redis::Popped> popped = co_await core->RedisCli->BRPop(kRestQueue, 0);
    if (popped.err) {
      diag::Println("brpop err:", *popped.err);
      co_await runtime::Sleep(kBrpopRetryPause);
      continue;
    }
    RestQueue q = ReadRestQueue(popped.value.element);
    diag::Println("before: ", q.InstId);
    std::optional<std::string> inst_id = AcceptedInstId(q.InstId);
    if (!inst_id) continue;
    q.InstId = std::move(*inst_id);
    diag::Println("after: ", q.InstId);
    // Show is one line: printed here, it spares every waiting request a
    // coroutine frame of its own.
    Show(q);
    runtime::Spawn(Save(std::move(q), core));
  }
}

}  // namespace dravo::candle
