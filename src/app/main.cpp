// dravo's entry: answers --help and --version, reads its settings, opens the
// metrics endpoint when asked, makes and initialises the main Core, reports
// what it runs with, asks the exchange for its server time and starts the
// thirteen workers in their fixed order; then it runs until SIGTERM or
// SIGINT and stops in order. Other arguments are ignored.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/command_line.h"
#include "app/leadership.h"
#include "app/operations.h"
#include "app/run_settings.h"
#include "app/start_report.h"
#include "app/stopping.h"
#include "candle/consumer.h"
#include "candle/schedule_table.h"
#include "candle/scheduler.h"
#include "config/env_setting.h"
#include "core/core.h"
#include "diag/line.h"
#include "exchange/fetch_gate.h"
#include "exchange/rest.h"
#include "logship/logger.h"
#include "logship/shipper.h"
#include "ops/endpoint.h"
#include "redis/client.h"
#include "runtime/descriptor_limit.h"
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

using config::EnvOrEmpty;

void Warn(const std::string& text) { logship::DefaultLogger().Log(logship::Level::kWarning, text); }

// The start line and the warnings about the configuration just read.
void ReportStart(const Core& core, const app::RunSettings& settings,
                 const std::string& metrics_address) {
  app::StartFacts facts;
  facts.env = core.Env;
  facts.instance = settings.instance;
  facts.leads_by_lease = settings.leadership.use_lease;
  facts.config_path = app::AbsolutePath(core.Cfg->Path);
  facts.has_section = core.Cfg->HasSection;
  facts.redis_address = core.RedisCli->address();
  facts.exchange_base = core.ConfigText("connect", "restBaseUrl");
  facts.collector = EnvOrEmpty("DRAVO_FluentBitUrl");
  facts.candle_storage = EnvOrEmpty("DRAVO_SAVECANDLE") == "true";
  facts.metrics = metrics_address;
  logship::DefaultLogger().Log(logship::Level::kInfo, app::StartLine(facts));
  for (const std::string& warning : app::ConfigWarnings(facts)) Warn(warning);
  if (core.RedisCheck) Warn(app::RedisWarning(core.RedisCli->address(), core.RedisCheck->message));
}

// What only the leader runs: the ticker loop and the ten schedulers.
void SpawnLeaderWork(CoreRef core, runtime::StopGroup& group) {
  group.Spawn(Labeled("LoopRestTicker", ticker::LoopRestTicker(core)));
  for (const auto& row : candle::kScheduleTable) {
    group.Spawn(Labeled(row.label, candle::LoopAllCoinsList(row.period, row.delay, row.mdura,
                                                            row.bar, row.once_count, row.rge)));
  }
}

Task<void> Start(std::shared_ptr<app::Workers> workers, app::RunSettings settings,
                 std::string metrics_address, int& exit_code) {
  auto& core = workers->core;
  if (Err err = co_await core->Init()) {
    logship::DefaultLogger().Error(
        "no usable configuration (tried /app/json/basicConfig.json, then "
        "configs/basicConfig.json): " +
        err->message);
    exit_code = 1;
    runtime::Loop().stop();
    co_return;
  }
  ReportStart(*core, settings, metrics_address);
  if (auto time = co_await core->ShowSysTime()) {
    if (auto warning = app::ServerTimeWarning(time->V5Response.Code, time->V5Response.Msg)) {
      Warn(*warning);
    }
  }

  CoreRef main_core = core;
  workers->leadership = co_await app::Leadership::Start(
      main_core, settings.leadership, settings.instance, workers->scheduling,
      [main_core](runtime::StopGroup& group) { SpawnLeaderWork(main_core, group); });
  workers->taking.Spawn(candle::LoopSaveCandle(main_core, workers->taken));
  // The shipper runs until the process ends: a stop lets it drain.
  runtime::Spawn(logship::WriteLogProcess(main_core));
  if (!metrics_address.empty()) {
    runtime::Spawn(app::SampleRestQueue(main_core, workers->taken->processing_list(),
                                        app::kQueueSamplePeriod));
  }
}

// Opens the endpoint when DRAVO_METRICS_ADDR asks for one; a bad or busy
// address is the error returned.
std::variant<std::unique_ptr<ops::MetricsServer>, std::string> OpenMetrics(
    const std::string& address, CoreRef core) {
  if (address.empty()) return std::unique_ptr<ops::MetricsServer>();
  auto listened = ops::MetricsServer::Listen(address, [core] { return app::CheckReadiness(core); });
  if (auto* server = std::get_if<std::unique_ptr<ops::MetricsServer>>(&listened)) {
    (*server)->Start();
  }
  return listened;
}

Task<void> Run(int& exit_code) {
  auto [settings, bad] = app::ReadRunSettings();
  if (bad) {
    logship::DefaultLogger().Error(bad->message);
    exit_code = 1;
    co_return;
  }
  exchange::CandleFetchGate().SetRate(settings.fetch_rate);

  runtime::StopSignals signals;
  auto workers = std::make_shared<app::Workers>();
  workers->core = std::make_shared<Core>();
  app::ReportRedisAvailability(workers->core);
  workers->taken = std::make_shared<candle::TakenRequests>(
      candle::ProcessingListName(settings.instance), settings.backlog);
  // Opened before the start, so that /healthz answers while the start-up
  // calls wait.
  const std::string metrics_address = EnvOrEmpty("DRAVO_METRICS_ADDR");
  auto metrics = OpenMetrics(metrics_address, workers->core);
  if (auto* why = std::get_if<std::string>(&metrics)) {
    logship::DefaultLogger().Error("DRAVO_METRICS_ADDR: " + *why);
    exit_code = 1;
    co_return;
  }
  workers->scheduling.Spawn(Start(workers, settings, metrics_address, exit_code));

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

int main(int argc, char** argv) {
  if (std::optional<int> answered = dravo::app::AnswerCommandLine(argc, argv)) return *answered;
  // A peer that closes its socket must never end the process.
  signal(SIGPIPE, SIG_IGN);
  if (dravo::Err err = dravo::runtime::RaiseDescriptorLimit()) {
    dravo::logship::DefaultLogger().Log(dravo::logship::Level::kWarning, err->message);
  }
  int exit_code = 0;
  dravo::runtime::RunUntilDone(dravo::Run(exit_code));
  return exit_code;
}
