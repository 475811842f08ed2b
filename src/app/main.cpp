// dravo's entry: answers --help and --version, opens the metrics endpoint
// when asked, makes and initialises the main Core, reports what it runs
// with, asks the exchange for its server time, starts the thirteen workers
// in their fixed order and then waits forever. Other arguments are ignored.
#include <signal.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "app/command_line.h"
#include "app/operations.h"
#include "app/start_report.h"
#include "candle/consumer.h"
#include "candle/schedule_table.h"
#include "candle/scheduler.h"
#include "core/core.h"
#include "diag/line.h"
#include "exchange/rest.h"
#include "logship/logger.h"
#include "logship/shipper.h"
#include "ops/endpoint.h"
#include "redis/client.h"
#include "runtime/descriptor_limit.h"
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

std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

void Warn(const std::string& text) { logship::DefaultLogger().Log(logship::Level::kWarning, text); }

// The start line and the warnings about the configuration just read.
void ReportStart(const Core& core, const std::string& metrics_address) {
  app::StartFacts facts;
  facts.env = core.Env;
  facts.config_path = core.Cfg->Path;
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

Task<void> Start(int& exit_code) {
  auto core = std::make_shared<Core>();
  // Opened first, so that /healthz answers while the start-up calls wait.
  const std::string metrics_address = EnvOrEmpty("DRAVO_METRICS_ADDR");
  std::unique_ptr<ops::MetricsServer> endpoint;
  if (!metrics_address.empty()) {
    CoreRef readiness_core = core;
    auto listened = ops::MetricsServer::Listen(
        metrics_address, [readiness_core] { return app::CheckReadiness(readiness_core); });
    if (auto* why = std::get_if<std::string>(&listened)) {
      logship::DefaultLogger().Error("DRAVO_METRICS_ADDR: " + *why);
      exit_code = 1;
      co_return;
    }
    endpoint = std::move(std::get<std::unique_ptr<ops::MetricsServer>>(listened));
    endpoint->Start();
  }

  if (Err err = co_await core->Init()) {
    std::fprintf(stderr,
                 "dravo: no usable configuration (tried /app/json/basicConfig.json, then "
                 "configs/basicConfig.json): %s\n",
                 err->message.c_str());
    exit_code = 1;
    co_return;
  }
  ReportStart(*core, metrics_address);
  if (auto time = co_await core->ShowSysTime()) {
    if (auto warning = app::ServerTimeWarning(time->V5Response.Code, time->V5Response.Msg)) {
      Warn(*warning);
    }
  }

  CoreRef main_core = core;
  runtime::Spawn(Labeled("LoopRestTicker", ticker::LoopRestTicker(main_core)));
  for (const auto& row : candle::kScheduleTable) {
    runtime::Spawn(Labeled(row.label, candle::LoopAllCoinsList(row.period, row.delay, row.mdura,
                                                               row.bar, row.once_count, row.rge)));
  }
  runtime::Spawn(candle::LoopSaveCandle(main_core));
  runtime::Spawn(logship::WriteLogProcess(main_core));
  if (endpoint) runtime::Spawn(app::SampleRestQueue(main_core, app::kQueueSamplePeriod));
  co_await WaitForever();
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
  dravo::runtime::RunUntilDone(dravo::Start(exit_code));
  return exit_code;
}
