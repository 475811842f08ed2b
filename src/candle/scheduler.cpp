// The candle fetch scheduler: its start, the firing task, the watch-list
// tasks, the main loop and the dispatch of one request.
#include "candle/scheduler.h"

#include <functional>
#include <memory>
#include <random>
#include <utility>

#include "candle/bar_minutes.h"
#include "candle/latest_list.h"
#include "candle/rest_queue.h"
#include "diag/line.h"
#include "logship/logger.h"
#include "redis/client.h"
#include "runtime/channel.h"
#include "runtime/stop.h"

namespace dravo::candle {

namespace {

using std::chrono::duration_cast;

// The process's pseudo-random generator. Only the dispatches use it, and they
// all run on the loop's one thread: a reseed and its draw need no lock, and no
// other dispatch can come between them.
std::mt19937_64& Generator() {
  static std::mt19937_64 generator;
  return generator;
}

int64_t UnixSecondsNow() {
  return duration_cast<std::chrono::seconds>(runtime::Now().time_since_epoch()).count();
}

// Reads the watch list and leaves it for the main loop; it ends at once,
// whether the main loop takes this list or a newer one replaces it.
Task<void> WatchList(CoreRef core, std::shared_ptr<LatestList> lists) {
  std::vector<std::string> list = co_await core->GetScoreList(5);
  diag::Println("allCoins3", list);
  lists->Put(std::move(list));
}

// At the firing second, every tick of the timer starts a watch-list read
// until the second has passed. The timer holds the tick that came while
// nobody waited, so the first read starts within the firing second.
// A leader that lost its lease while it waited for the tick does not fire.
Task<void> Fire(CoreRef core, int64_t period, int64_t delay,
                std::shared_ptr<runtime::PeriodicTimer> timer, std::shared_ptr<LatestList> lists,
                lease::Fence fence, runtime::StopGroup& helpers) {
  for (;;) {
    if (IsFiringSecond(UnixSecondsNow(), period, delay)) {
      co_await timer->Tick();
      if (!fence.Holds()) co_return;
      helpers.Spawn(WatchList(core, lists));
      continue;
    }
    // Sleep to the start of the next second rather than a whole second: the
    // small overshoot of every sleep would otherwise add up until a second,
    // perhaps the firing second, is skipped.
    auto into_second = runtime::Now().time_since_epoch() % std::chrono::seconds(1);
    co_await runtime::Sleep(std::chrono::seconds(1) - into_second);
  }
}

PushRestQ DispatchOperation(CoreRef core, std::string bar, int64_t rge, lease::Fence fence) {
  return [core = std::move(core), bar = std::move(bar), rge, fence = std::move(fence)](
             int64_t index, std::vector<std::string> list) {
    return PushRestQueue(core, bar, rge, index, std::move(list), fence);
  };
}

}  // namespace

int64_t DrawBarsBack(uint64_t seed, int64_t rge) {
  if (rge < 1) return 0;
  Generator().seed(seed);
  return std::uniform_int_distribution<int64_t>(0, rge - 1)(Generator());
}

Task<Err> PushRestQueue(CoreRef core, std::string bar, int64_t rge, int64_t index,
                        std::vector<std::string> list, lease::Fence fence) {
  if (!fence.Holds()) co_return Err{};
  // One reading of the clock seeds the draw and places the request.
  const auto since_epoch = runtime::Now().time_since_epoch();
  const auto now_ns = duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const auto now_ms = duration_cast<std::chrono::milliseconds>(since_epoch).count();
  const int64_t bars_back = DrawBarsBack(static_cast<uint64_t>(now_ns), rge);
  const int64_t minutes = PeriodToMinutes(bar);

  RestQueue request;
  request.InstId = list[index];
  request.Bar = bar;
  request.After = RequestAfter(now_ms, bars_back, minutes);
  diag::Println("instId: ", request.InstId);
  std::string js = RestQueueJson(request);
  diag::Println("allCoins lpush js:", js);
  // A failed push prints nothing, and the request is lost: the operator
  // learns of it on standard error, one entry a minute. One the lease refused
  // is a leader that has been replaced: a line says why it ends.
  auto pushed = co_await fence.Push(*core->RedisCli, kRestQueue, js);
  if (pushed.err) {
    logship::DefaultLogger().LogLimited(logship::Level::kWarning, "dispatch push failed",
                                        "a dispatch push onto " + std::string(kRestQueue) +
                                            " failed, the request for " + request.InstId + " " +
                                            bar + " is lost: " + pushed.err->message);
  } else if (!pushed.value) {
    logship::DefaultLogger().LogLimited(
        logship::Level::kWarning, "dispatch push refused",
        "a dispatch push was refused: the lease no longer holds this instance's name");
  }
  // A request holds only texts and integers, so its encoding cannot fail.
  co_return Err{};
}

Task<void> LoopAllCoinsList(int64_t period, int64_t delay, int64_t mdura, std::string barPeriod,
                            int64_t onceCount, int64_t rge, std::chrono::nanoseconds timer_period,
                            lease::Fence fence) {
  auto own_core = std::make_shared<Core>();
  // A configuration that does not load has been reported by Init ("err2:");
  // the scheduler goes on, and its reads and pushes fail on their own.
  co_await own_core->Init();
  CoreRef core = std::move(own_core);
  auto lists = std::make_shared<LatestList>();
  diag::Println("start LoopAllCoinsList: period: ", period, " delay: ", delay, " mdura:", mdura,
                " barPeriod: ", barPeriod, " onceCount: ", onceCount, " rge:", rge);
  auto timer = std::make_shared<runtime::PeriodicTimer>(timer_period);
  // The firing task, the watch-list reads and the dispatch runs are this
  // loop's helpers: when it is stopped, they are stopped and waited for.
  // (Named: g++ 12 destroys a lambda temporary of a co_await's full
  // expression twice.)
  std::function<Task<void>(runtime::StopGroup&)> main_loop =
      [core, period, delay, mdura, rge, barPeriod, timer, lists,
       fence](runtime::StopGroup& helpers) -> Task<void> {
    helpers.Spawn(Fire(core, period, delay, timer, lists, fence, helpers));
    const PushRestQ dispatch = DispatchOperation(core, barPeriod, rge, fence);
    for (;;) {
      std::vector<std::string> list = co_await lists->Take();
      diag::Println("allCoins allScore", list);
      if (list.empty()) continue;
      co_await TickerWrapper(std::chrono::seconds(mdura), std::move(list), dispatch, helpers);
    }
  };
  co_await runtime::WithGroup(std::move(main_loop));
}

}  // namespace dravo::candle
