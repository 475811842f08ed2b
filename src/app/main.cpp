// dravo's entry: answers --help and --version, reads its settings, opens the
// metrics endpoint when asked, makes and initialises the main Core, reports
// what it runs with, asks the exchange for its server time and starts the
// thirteen workers in their fixed order; then it runs until SIGTERM or
// SIGINT and stops in order. Other arguments are ignored.
#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include "config/redis_settings.h"
#include "core/core.h"
#include "diag/line.h"
#include "diag/output.h"
#include "exchange/fetch_gate.h"
#include "exchange/rest.h"
#include "logship/logger.h"
#include "logship/shipper.h"
#include "ops/endpoint.h"
#include "redis/client.h"
#include "redis/connection.h"
#include "redis/sentinel.h"
#include "runtime/descriptor_limit.h"
#include "runtime/runtime.h"
#include "runtime/stop.h"
#include "ticker/snapshot.h"

namespace dravo {
namespace {

using namespace asio::experimental::awaitable_operators;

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
  // Read again as Init read them: they held then, and hold now.
  const redis::ServerConfig redis_settings = config::ReadRedisSettings(*core.Cfg).first;
  facts.redis_tls = redis_settings.tls;
  facts.redis_db = redis_settings.index;
  facts.redis_user = redis_settings.user;
  if (redis_settings.sentinel) {
    facts.redis_sentinels = redis_settings.sentinel->sentinels;
    facts.redis_master = redis_settings.sentinel->master;
    facts.redis_sentinel_tls = redis_settings.sentinel->tls;
  }
  facts.exchange_base = core.ConfigText("connect", "restBaseUrl");
  facts.collector = EnvOrEmpty("DRAVO_FluentBitUrl");
  facts.candle_storage = EnvOrEmpty("DRAVO_SAVECANDLE") == "true";
  facts.metrics = metrics_address;
  logship::DefaultLogger().Log(logship::Level::kInfo, app::StartLine(facts));
  for (const std::string& warning : app::ConfigWarnings(facts)) Warn(warning);
  if (core.RedisCheck) Warn(app::RedisWarning(core.RedisCli->address(), core.RedisCheck->message));
}

// What only the leader runs: the ticker loop and the ten schedulers, each
// under the supervisor (started again, label and all, after a failure) and
// behind the term's fence.
void SpawnLeaderWork(CoreRef core, runtime::Supervisor& supervisor, runtime::StopGroup& term,
                     const lease::Fence& fence) {
  term.Spawn(supervisor.Run("ticker loop", [core, fence] {
    return Labeled("LoopRestTicker", ticker::LoopRestTicker(core, ticker::kSnapshotPeriod, fence));
  }));
  for (const auto& row : candle::kScheduleTable) {
    term.Spawn(supervisor.Run(std::string("scheduler ") + row.bar, [row, fence] {
      return Labeled(row.label, candle::LoopAllCoinsList(row.period, row.delay, row.mdura, row.bar,
                                                         row.once_count, row.rge,
                                                         candle::kWatchListTimerPeriod, fence));
    }));
  }
}

// Ends the run's wait on `gave_up`: an expiry in the past also ends a wait
// that has not begun yet, which a cancel would not.
void GiveUp(asio::steady_timer& gave_up) {
  gave_up.expires_at(std::chrono::steady_clock::time_point::min());
}

// A start that cannot go on (no usable configuration, an unusable Redis
// setting, a name another process holds) sets `exit_code` and gives up,
// which ends the run.

Task<void> Start(std::shared_ptr<app::Workers> workers, app::RunSettings settings,
                 std::string metrics_address, asio::steady_timer& gave_up, int& exit_code) {
  auto& core = workers->core;
  if (Err err = co_await core->Init()) {
    logship::DefaultLogger().Error(
        "no usable configuration (tried /app/json/basicConfig.json, then "
        "configs/basicConfig.json): " +
        err->message);
    exit_code = 1;
    GiveUp(gave_up);
    co_return;
  }
  if (core->RedisSettingsErr) {
    logship::DefaultLogger().Error(core->RedisSettingsErr->message);
    exit_code = 1;
    GiveUp(gave_up);
    co_return;
  }
  ReportStart(*core, settings, metrics_address);
  if (auto time = co_await core->ShowSysTime()) {
    if (auto warning = app::ServerTimeWarning(time->V5Response.Code, time->V5Response.Msg)) {
      Warn(*warning);
    }
  }

  CoreRef main_core = core;
  runtime::Supervisor& supervisor = workers->supervisor;
  // Another process that takes this instance's name means this one must not
  // go on: it ends everything and exits with 1, its requests left to the other.
  app::Leadership::OnNameTaken name_taken = [&exit_code, &gave_up] {
    exit_code = 1;
    GiveUp(gave_up);
  };
  // Named, not temporaries of the co_await's full expression: g++ 12 destroys
  // a lambda (or braced) temporary there twice, and this one's copy of the
  // core was let go twice, freeing the core under the tasks that still held
  // it (the crash after a graceful stop).
  app::SpawnLeaderWork spawn = [main_core, &supervisor](runtime::StopGroup& term,
                                                        lease::Fence fence) {
    SpawnLeaderWork(main_core, supervisor, term, fence);
  };
  auto [leadership, name_in_use] =
      co_await app::Leadership::Start(main_core, settings.leadership, settings.instance,
                                      std::move(spawn), std::move(name_taken), &supervisor);
  if (name_in_use) {
    logship::DefaultLogger().Error(name_in_use->message);
    exit_code = 1;
    GiveUp(gave_up);
    co_return;
  }
  workers->leadership = std::move(leadership);
  auto taken = workers->taken;
  workers->taking.Spawn(supervisor.Run(
      "consumer", [main_core, taken] { return candle::LoopSaveCandle(main_core, taken); }));
  // The shipper runs until the stop has let it drain.
  workers->shipping.Spawn(
      supervisor.Run("shipper", [main_core] { return logship::WriteLogProcess(main_core); }));
  if (!metrics_address.empty()) {
    workers->serving.Spawn(supervisor.Run(
        "restQueue sampler", [main_core, processing = workers->taken->processing_list()] {
          return app::SampleRestQueue(main_core, processing, app::kQueueSamplePeriod);
        }));
  }
}

// Opens the endpoint when DRAVO_METRICS_ADDR asks for one and serves it under
// the supervisor; a bad or busy address is the error returned.
std::variant<std::unique_ptr<ops::MetricsServer>, std::string> OpenMetrics(
    const std::string& address, CoreRef core, app::Workers& workers) {
  if (address.empty()) return std::unique_ptr<ops::MetricsServer>();
  const runtime::Supervisor* supervisor = &workers.supervisor;
  auto listened = ops::MetricsServer::Listen(
      address, [core, supervisor] { return app::CheckReadiness(core, supervisor); });
  if (auto* server = std::get_if<std::unique_ptr<ops::MetricsServer>>(&listened)) {
    ops::MetricsServer* serving = server->get();
    workers.serving.Spawn(
        workers.supervisor.Run("metrics endpoint", [serving] { return serving->Serve(); }));
  }
  return listened;
}

void ReportWorkerFailure(const std::string& text) { logship::DefaultLogger().Error(text); }

// Diagnostic lines that standard output did not take (its reader is gone,
// its disk is full) are lost: standard error says so, one entry a minute.
void ReportLostLines(int error, std::size_t lost) {
  logship::DefaultLogger().LogLimited(
      logship::Level::kError, "standard output",
      "writing to standard output failed: " + std::string(std::strerror(error)) + "; up to " +
          std::to_string(lost) + " bytes of diagnostic lines are lost");
}

Task<void> Run(int& exit_code) {
  auto [settings, bad] = app::ReadRunSettings();
  if (bad) {
    logship::DefaultLogger().Error(bad->message);
    exit_code = 1;
    co_return;
  }
  exchange::CandleFetchGate().SetRate(settings.fetch_rate);
  redis::SetMasterAnnouncer([](std::string_view line, bool moved) {
    logship::DefaultLogger().Log(moved ? logship::Level::kWarning : logship::Level::kInfo, line);
  });

  runtime::StopSignals signals;
  auto workers = std::make_shared<app::Workers>(ReportWorkerFailure);
  workers->core = std::make_shared<Core>();
  // Open requests hold no more rows than the shipper can post within the
  // stop's budget, so a stop normally finishes them.
  app::ReportRedisAvailability(workers->core);
  workers->taken = std::make_shared<candle::TakenRequests>(
      candle::ProcessingListName(settings.instance), settings.backlog,
      candle::RowBudget(settings.stop, logship::kTakePause), settings.max_request_bytes);
  // Opened before the start, so that /healthz answers while the start-up
  // calls wait.
  const std::string metrics_address = EnvOrEmpty("DRAVO_METRICS_ADDR");
  auto metrics = OpenMetrics(metrics_address, workers->core, *workers);
  if (auto* why = std::get_if<std::string>(&metrics)) {
    logship::DefaultLogger().Error("DRAVO_METRICS_ADDR: " + *why);
    exit_code = 1;
    co_return;
  }
  asio::steady_timer gave_up(co_await asio::this_coro::executor,
                             std::chrono::steady_clock::time_point::max());
  workers->scheduling.Spawn(Start(workers, settings, metrics_address, gave_up, exit_code));

  auto first = co_await (signals.Next() || gave_up.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() == 1) {
    // The start failed, or another process took this instance's name: every
    // worker ends now, nothing is finished or returned.
    if (workers->leadership) workers->leadership->StepAside();
    co_await app::EndAll(*workers);
    if (workers->leadership) co_await workers->leadership->Leave();
    co_return;
  }
  const int signal_number = std::get<0>(first);
  runtime::StopGroup impatience;
  impatience.Spawn(app::EndAtSecondSignal(signals, *workers));
  // The lease goes first, so that another instance leads while this one
  // finishes; the heartbeat last, so that no leader takes this instance's
  // requests while it still serves them.
  if (workers->leadership) workers->leadership->StepAside();
  co_await app::StopInOrder(*workers, settings.stop, signal_number);
  if (workers->leadership) co_await workers->leadership->Leave();
  // Everything else has ended by now or ends here: once Run returns, no task
  // of ours is left on the loop, and the loop is destroyed at exit.
  workers->scheduling.Stop();
  workers->serving.Stop();
  impatience.Stop();
  co_await workers->scheduling.WaitEnded(std::chrono::steady_clock::time_point::max());
  co_await workers->serving.WaitEnded(std::chrono::steady_clock::time_point::max());
  co_await impatience.WaitEnded(std::chrono::steady_clock::time_point::max());
}

}  // namespace
}  // namespace dravo

int main(int argc, char** argv) {
  if (std::optional<int> answered = dravo::app::AnswerCommandLine(argc, argv)) return *answered;
  // A peer that closes its socket must never end the process.
  signal(SIGPIPE, SIG_IGN);
  dravo::diag::SetOutputFailureReport(&dravo::ReportLostLines);
  if (dravo::Err err = dravo::runtime::RaiseDescriptorLimit()) {
    dravo::logship::DefaultLogger().Log(dravo::logship::Level::kWarning, err->message);
  }
  int exit_code = 0;
  dravo::runtime::RunUntilDone(dravo::Run(exit_code));
  // The clients went with Run, and with them their connections; whatever of
  // those still runs ends here, so that no task is left when the loop goes.
  dravo::runtime::RunUntilDone([]() -> dravo::Task<void> {
    if (!co_await dravo::redis::EndConnectionTasks(std::chrono::steady_clock::now() +
                                                   std::chrono::seconds(2))) {
      dravo::logship::DefaultLogger().Log(dravo::logship::Level::kWarning,
                                          "Redis connections were still closing at exit");
    }
  }());
  return exit_code;
}
