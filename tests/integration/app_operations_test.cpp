// The readiness check and the restQueue sampler against a real redis-server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sstream>

#include "app/operations.h"
#include "ops/metrics.h"
#include "ops/registry.h"
#include "redis/client.h"
#include "runtime/runtime.h"
#include "support/redis_server.h"

namespace dravo::app {
namespace {

using namespace std::chrono_literals;

double QueueLength() {
  std::istringstream in(ops::Scrape());
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("dravo_rest_queue_length ", 0) == 0)
      return std::strtod(line.c_str() + 24, nullptr);
  }
  return -1;
}

CoreRef CoreOn(const testing::RedisServer& server) {
  auto core = std::make_shared<Core>();
  core->RedisCli = std::make_shared<redis::Client>(server.address(), "", 0);
  return core;
}

std::optional<std::string> Readiness(CoreRef core) {
  static const runtime::Supervisor supervisor([](const std::string&) {});  // nothing down
  std::optional<std::string> reason;
  runtime::RunUntilDone([](CoreRef c, std::optional<std::string>& out) -> Task<void> {
    out = co_await CheckReadiness(c, &supervisor);
  }(core, reason));
  return reason;
}

TEST(AppOperations, ReadyOnlyWithRedisAnsweringAndAFreshSnapshot) {
  testing::RedisServer server;
  CoreRef core = CoreOn(server);
  ops::TickerSnapshotDone();
  EXPECT_EQ(Readiness(core), std::nullopt);
  server.Stop();
  const std::optional<std::string> down = Readiness(core);
  ASSERT_TRUE(down.has_value());
  EXPECT_EQ(down->rfind("redis does not answer: ", 0), 0u) << *down;
  server.Start();
  EXPECT_EQ(Readiness(core), std::nullopt);
  EXPECT_EQ(Readiness(std::make_shared<Core>()), "starting");
}

TEST(AppOperations, QueueLengthIsSampledOnItsTimer) {
  testing::RedisServer server;
  CoreRef core = CoreOn(server);
  server.Cli({"LPUSH", "restQueue", "a", "b", "c"});
  runtime::Spawn(SampleRestQueue(core, 50ms));
  auto until = [](double length) -> Task<void> {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (QueueLength() != length && std::chrono::steady_clock::now() < deadline) {
      co_await runtime::Sleep(5ms);
    }
  };
  runtime::RunUntilDone(until(3));
  EXPECT_EQ(QueueLength(), 3);
  server.Cli({"RPOP", "restQueue"});
  runtime::RunUntilDone(until(2));
  EXPECT_EQ(QueueLength(), 2);
}

}  // namespace
}  // namespace dravo::app
