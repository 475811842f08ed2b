// A supervised worker that fails, seen from outside: its error entry, /readyz
// of a real metrics endpoint answering 503 with its name while it is down,
// and ready again once the supervisor has started it again.
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "app/operations.h"
#include "http/client.h"
#include "ops/endpoint.h"
#include "ops/metrics.h"
#include "redis/client.h"
#include "runtime/runtime.h"
#include "runtime/stop.h"
#include "runtime/supervisor.h"
#include "support/child_process.h"
#include "support/redis_server.h"

namespace dravo::app {
namespace {

using namespace std::chrono_literals;

struct Readyz {
  int status = 0;
  std::string body;
  bool operator==(const Readyz&) const = default;
};

Task<Readyz> GetReadyz(std::string url) {
  http::Request request;
  request.url = std::move(url);
  request.timeout = 5s;
  http::Response response = co_await http::Perform(std::move(request));
  co_return Readyz{static_cast<int>(response.status), response.body};
}

// Fails on its first run as the consumer did under a memory limit, then works.
Task<void> FailsFirst(int& runs) {
  if (runs++ == 0) throw std::bad_alloc();
  co_await runtime::Sleep(1h);
}

TEST(AppSupervision, AWorkerThatThrowsIsNamedByReadyzUntilItRunsAgain) {
  testing::RedisServer redis;
  auto core = std::make_shared<Core>();
  core->RedisCli = std::make_shared<redis::Client>(redis.address(), "", 0);
  ops::TickerSnapshotDone();
  std::vector<std::string> reports;
  runtime::Supervisor supervisor([&](const std::string& text) { reports.push_back(text); });
  const runtime::Supervisor* watched = &supervisor;
  CoreRef checked = core;
  auto listened =
      ops::MetricsServer::Listen("127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()),
                                 [checked, watched] { return CheckReadiness(checked, watched); });
  auto* server = std::get_if<std::unique_ptr<ops::MetricsServer>>(&listened);
  ASSERT_NE(server, nullptr);
  ops::MetricsServer* serving = server->get();
  const std::string url =
      "http://127.0.0.1:" + std::to_string(serving->local_endpoint().port()) + "/readyz";

  std::vector<Readyz> seen;  // every answer that differs from the one before
  int runs = 0;
  runtime::RunUntilDone([&]() -> Task<void> {
    runtime::StopGroup group;
    group.Spawn(supervisor.Run("metrics endpoint", [serving] { return serving->Serve(); }));
    group.Spawn(supervisor.Run("consumer", [&runs] { return FailsFirst(runs); }));
    // Down for the first second, then started again: polled for up to 10 s.
    for (int i = 0; i < 1000 && (runs < 2 || seen.empty() || seen.back().status != 200); i++) {
      Readyz now = co_await GetReadyz(url);
      if (seen.empty() || !(seen.back() == now)) seen.push_back(now);
      co_await runtime::Sleep(10ms);
    }
    group.Stop();
    EXPECT_TRUE(co_await group.WaitEnded(runtime::Monotonic() + 5s));
  }());
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(seen, (std::vector<Readyz>{{503, "worker down: consumer\n"}, {200, "ready\n"}}));
  EXPECT_EQ(reports, std::vector<std::string>{
                         "worker consumer ended by an exception: std::bad_alloc; starting it "
                         "again in 1s"});
}

}  // namespace
}  // namespace dravo::app
