// dravo's entry: makes and initialises the main Core, asks the exchange for
// its server time, starts the thirteen workers in their fixed order and then
// waits forever. Command-line arguments are ignored.
#include <signal.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "candle/consumer.h"
#include "candle/schedule_table.h"
#include "candle/scheduler.h"
#include "core/core.h"
#include "diag/line.h"
#include "logship/shipper.h"
#include "runtime/runtime.h"
#include "ticker/snapshot.h"

namespace dravo {
namespace {

// A worker with a label prints it on a line of its own before it starts.
Task<void> Labeled(const char* label, Task<void> worker) {
  diag::Println(label);
  co_await std::move(worker);
}

Task<void> WaitForever() {
  asio::steady_timer never(co_await asio::this_coro::executor,
                           std::chrono::steady_clock::time_point::max());
  co_await never.async_wait(asio::use_awaitable);
}

Task<void> Start(int& exit_code) {
  auto core = std::make_shared<Core>();
  if (Err err = co_await core->Init()) {
    diag::WriteError(
        "dravo: no usable configuration (tried /app/json/basicConfig.json, then "
        "configs/basicConfig.json): " +
        err->message + "\n");
    exit_code = 1;
    co_return;
  }
  co_await core->ShowSysTime();

  CoreRef main_core = core;
  runtime::Spawn(Labeled("LoopRestTicker", ticker::LoopRestTicker(main_core)));
  for (const auto& row : candle::kScheduleTable) {
    runtime::Spawn(Labeled(row.label, candle::LoopAllCoinsList(row.period, row.delay, row.mdura,
                                                               row.bar, row.once_count, row.rge)));
  }
  runtime::Spawn(candle::LoopSaveCandle(main_core));
  runtime::Spawn(logship::WriteLogProcess(main_core));
  co_await WaitForever();
}

}  // namespace
}  // namespace dravo

int main() {
  // A peer that closes its socket must never end the process.
  signal(SIGPIPE, SIG_IGN);
  int exit_code = 0;
  dravo::runtime::RunUntilDone(dravo::Start(exit_code));
  return exit_code;
}
