// dravo's entry: reads its settings, makes and initialises the main Core,
// asks the exchange for its server time and starts the thirteen workers in
// their fixed order; then it runs until SIGTERM or SIGINT and stops in order.
// Command-line arguments are ignored.
#include <signal.h>

#include <cstdio>
#include <memory>

#include "app/leadership.h"
#include "app/run_settings.h"
#include "app/stopping.h"
#include "candle/consumer.h"
#include "candle/schedule_table.h"
#include "candle/scheduler.h"
#include "core/core.h"
#include "diag/line.h"
#include "exchange/fetch_gate.h"
#include "logship/shipper.h"
#include "runtime/runtime.h"
#include "runtime/stop.h"
#include "ticker/snapshot.h"

namespace dravo {
namespace {

// A worker with a label prints it on a line of its own before it starts.
Task<void> Labeled(const char* label, Task<void> worker) {
  diag::Println(label);
  co_await std::move(worker);
}

// What only the leader runs: the ticker loop and the ten schedulers.
void SpawnLeaderWork(CoreRef core, runtime::StopGroup& group) {
  group.Spawn(Labeled("LoopRestTicker", ticker::LoopRestTicker(core)));
  for (const auto& row : candle::kScheduleTable) {
    group.Spawn(Labeled(row.label, candle::LoopAllCoinsList(row.period, row.delay, row.mdura,
                                                            row.bar, row.once_count, row.rge)));
  }
}

Task<void> Start(std::shared_ptr<app::Workers> workers, app::RunSettings settings, int& exit_code) {
  auto& core = workers->core;
  if (Err err = co_await core->Init()) {
    std::fprintf(stderr,
                 "dravo: no usable configuration (tried /app/json/basicConfig.json, then "
                 "configs/basicConfig.json): %s\n",
                 err->message.c_str());
    exit_code = 1;
    runtime::Loop().stop();
    co_return;
  }
  co_await core->ShowSysTime();

  CoreRef main_core = core;
  workers->leadership = co_await app::Leadership::Start(
      main_core, settings.leadership, settings.instance, workers->scheduling,
      [main_core](runtime::StopGroup& group) { SpawnLeaderWork(main_core, group); });
  workers->taking.Spawn(candle::LoopSaveCandle(main_core, workers->taken));
  // The shipper runs until the process ends: a stop lets it drain.
  runtime::Spawn(logship::WriteLogProcess(main_core));
}

Task<void> Run(int& exit_code) {
  auto [settings, bad] = app::ReadRunSettings();
  if (bad) {
    std::fprintf(stderr, "dravo: %s\n", bad->message.c_str());
    exit_code = 1;
    co_return;
  }
  exchange::CandleFetchGate().SetRate(settings.fetch_rate);

  runtime::StopSignals signals;
  auto workers = std::make_shared<app::Workers>();
  workers->core = std::make_shared<Core>();
  workers->taken = std::make_shared<candle::TakenRequests>(
      candle::ProcessingListName(settings.instance), settings.backlog);
  workers->scheduling.Spawn(Start(workers, settings, exit_code));

  const int signal_number = co_await signals.Next();
  runtime::StopGroup impatience;
  impatience.Spawn(app::EndAtSecondSignal(signals, *workers));
  // The lease goes first, so that another instance leads while this one
  // finishes; the heartbeat last, so that no leader takes this instance's
  // requests while it still serves them.
  if (workers->leadership) workers->leadership->StepAside();
  co_await app::StopInOrder(*workers, settings.stop, signal_number);
  if (workers->leadership) co_await workers->leadership->Leave();
}

}  // namespace
}  // namespace dravo

int main() {
  // A peer that closes its socket must never end the process.
  signal(SIGPIPE, SIG_IGN);
  int exit_code = 0;
  dravo::runtime::RunUntilDone(dravo::Run(exit_code));
  return exit_code;
}
