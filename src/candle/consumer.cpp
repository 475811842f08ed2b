// LoopSaveCandle: the consumer loop of the candle request queue.
#include "candle/consumer.h"

#include <utility>

#include "diag/line.h"
#include "ops/metrics.h"
#include "redis/client.h"

namespace dravo::candle {

namespace {

Task<void> ServeRequest(RestQueue q, CoreRef core) {
  Show(q);
  co_await Save(std::move(q), std::move(core));
}

}  // namespace

Task<void> LoopSaveCandle(CoreRef core) {
  for (;;) {
    redis::Result<redis::Popped> popped = co_await core->RedisCli->BRPop(kRestQueue, 0);
    if (popped.err) {
      diag::Println("brpop err:", *popped.err);
      co_await runtime::Sleep(kBrpopRetryPause);
      continue;
    }
    ops::CandleRequestTaken();
    RestQueue q = ReadRestQueue(popped.value.element);
    diag::Println("before: ", q.InstId);
    std::optional<std::string> inst_id = AcceptedInstId(q.InstId);
    if (!inst_id) {
      ops::CandleRequestFailed(ops::RequestFailure::kRefused);
      continue;
    }
    q.InstId = std::move(*inst_id);
    diag::Println("after: ", q.InstId);
    runtime::Spawn(ServeRequest(std::move(q), core));
  }
}

}  // namespace dravo::candle
