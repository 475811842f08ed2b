// The readiness check, the list sampler and the reports of Redis lost and
// back, against a real redis-server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sstream>

#include "app/operations.h"
#include "ops/metrics.h"
#include "ops/registry.h"
#include "redis/availability.h"
#include "redis/client.h"
#include "runtime/runtime.h"
#include "support/redis_server.h"

namespace dravo::app {
namespace {

using namespace std::chrono_literals;

// The value of a series without labels in a scrape; -1 when absent.
double Scraped(const std::string& name) {
  std::istringstream in(ops::Scrape());
  for (std::string line; std::getline(in, line);) {
    // The space after the name is part of the match, so a longer name or a series with labels does
    // not pass for this one. For "dravo_redis_up", 14 characters, the number is read from offset
    // 15.
    if (line.rfind(name + " ", 0) == 0) return std::strtod(line.c_str() + name.size() + 1, nullptr);
  }
  return -1;
}

// Sets nothing but the Redis client and runs no Init, so the checks and samplers under test see a
// Core whose other fields are as constructed.
CoreRef CoreOn(const testing::RedisServer& server) {
  auto core = std::make_shared<Core>();
  core->RedisCli = std::make_shared<redis::Client>(server.address(), "", 0);
  return core;
}

std::optional<std::string> Readiness(CoreRef core) {
  static const runtime::Supervisor supervisor([](const std::string&) {});  // nothing down
  std::optional<std::string> reason;
  // The Core and the result go in as parameters because a coroutine keeps its parameters in its
  // own frame; captures would stay in the lambda object.
  runtime::RunUntilDone([](CoreRef c, std::optional<std::string>& out) -> Task<void> {
    out = co_await CheckReadiness(c, &supervisor);
  }(core, reason));
  return reason;
}

TEST(AppOperations, ReadyOnlyWithRedisAnsweringAndAFreshSnapshot) {
  testing::RedisServer server;
  CoreRef core = CoreOn(server);
  // Marked before the first check, so that from here on Redis is the one thing that changes
  // between ready and not ready.
  ops::TickerSnapshotDone();
  EXPECT_EQ(Readiness(core), std::nullopt);
  server.Stop();
  const std::optional<std::string> down = Readiness(core);
  ASSERT_TRUE(down.has_value());
  EXPECT_EQ(down->rfind("redis does not answer: ", 0), 0u) << *down;
  server.Start();
  EXPECT_EQ(Readiness(core), std::nullopt);
  // The snapshot mark still stands here, yet a Core on which nothing has been set is reported as
  // "starting".
  EXPECT_EQ(Readiness(std::make_shared<Core>()), "starting");
}

TEST(AppOperations, ListLengthsAreSampledOnTheirTimer) {
  testing::RedisServer server;
  CoreRef core = CoreOn(server);
  server.Cli({"LPUSH", "restQueue", "a", "b", "c"});
  server.Cli({"LPUSH", "restQueue|processing|me", "x"});
  runtime::Spawn(SampleRestQueue(core, "restQueue|processing|me", 50ms));
  // Ends quietly after 5 s even if the gauges never match; the checks that follow each wait then
  // show which of the two was wrong.
  auto until = [](double queue, double own) -> Task<void> {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while ((Scraped("dravo_rest_queue_length") != queue ||
            Scraped("dravo_processing_list_length") != own) &&
           std::chrono::steady_clock::now() < deadline) {
      co_await runtime::Sleep(5ms);
    }
  };
  runtime::RunUntilDone(until(3, 1));
  EXPECT_EQ(Scraped("dravo_rest_queue_length"), 3);
  EXPECT_EQ(Scraped("dravo_processing_list_length"), 1);
  // The queue goes from 3 to 2 while the own list goes from 1 to 3, so neither a value left from
  // the first sample nor a mix-up of the two lists can pass.
  server.Cli({"RPOP", "restQueue"});
  server.Cli({"LPUSH", "restQueue|processing|me", "y", "z"});
  runtime::RunUntilDone(until(2, 3));
  EXPECT_EQ(Scraped("dravo_rest_queue_length"), 2);
  EXPECT_EQ(Scraped("dravo_processing_list_length"), 3);
}

// Pings until the availability gauge reads `up`, within a bound.
void PingUntil(const redis::Client& client, double up) {
  runtime::RunUntilDone([](const redis::Client& c, double want) -> Task<void> {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      // The ping comes before the look at the gauge, so each call sends at least one command even
      // if the gauge already has the wanted value. Its result is dropped, as failing is expected
      // while the server is stopped.
      co_await c.Ping();
      if (Scraped("dravo_redis_up") == want) co_return;
      co_await runtime::Sleep(20ms);
    }
  }(client, up));
}

int CountOf(const std::string& text, const std::string& part) {
  int n = 0;
  // Moves on by one character after a hit, so overlapping hits count too; the texts searched for
  // here cannot overlap themselves.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(AppOperations, RedisLostAndBackGiveOneWarningOneInfoAndTheGauge) {
  testing::RedisServer server;
  CoreRef core = CoreOn(server);
  // Set before the first ping, so that the gauge follows the client from its first command on.
  ReportRedisAvailability(core);
  const redis::Client& client = *core->RedisCli;
  ::testing::internal::CaptureStderr();
  PingUntil(client, 1);
  EXPECT_EQ(Scraped("dravo_redis_up"), 1);
  server.Stop();
  PingUntil(client, 0);
  // Many failing commands while it is away: still one warning.
  for (int i = 0; i < 5; ++i) PingUntil(client, 0);
  EXPECT_EQ(Scraped("dravo_redis_up"), 0);
  server.Start();
  PingUntil(client, 1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // An empty watcher takes the place of the one set above, so later tests in this program do not
  // report through it. The gauge keeps its last value, which the next line reads.
  redis::WatchAvailability({});
  EXPECT_EQ(Scraped("dravo_redis_up"), 1);
  const std::string redis = "Redis at " + server.address();
  EXPECT_EQ(CountOf(err, "level=warning msg=\"" + redis + " stopped answering: "), 1) << err;
  EXPECT_EQ(CountOf(err, "level=info msg=\"" + redis + " answers again, after "), 1) << err;
  // Two lines in all: finding Redis up at the very first ping, with nothing lost before, must not
  // write one.
  EXPECT_EQ(CountOf(err, "\n"), 2) << err;
}

}  // namespace
}  // namespace dravo::app
