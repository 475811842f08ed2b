// Fault drill: the path to Redis dies without a close, as when its host loses power or the
// network splits. Redis runs in a network namespace behind a veth pair, and an nftables rule
// there drops every packet from dravo's side: nothing answers, nothing resets. The consumer's
// blocking pop waits without a time-out of the client, so only TCP keepalive can notice; it
// must report "brpop err:" within a minute and serve requests again once the path is back.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "support/drill.h"
#include "support/network_namespace.h"

namespace dravo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::NetworkNamespace;

int BlockedClients(const testing::RedisServer& redis) {
  std::istringstream info(redis.Cli({"INFO", "clients"}));
  for (std::string line; std::getline(info, line);) {
    if (line.rfind("blocked_clients:", 0) == 0) return std::atoi(line.c_str() + 16);
  }
  return -1;
}

TEST(DrillDeadRedisPath, PopNoticesWithinAMinuteAndRequestsAreServedOnceThePathIsBack) {
  if (std::string why = NetworkNamespace::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  NetworkNamespace network;
  testing::RedisServer redis("", NetworkNamespace::kFarHost, network.Launcher());
  // The server learns that its side of a connection died only through keepalive of its
  // own, 300 s by default; until then it would hand the next element to the dead pop.
  // A few seconds here, so that the drill shows what dravo does rather than how long the
  // server waits. Set before dravo connects: it applies to connections accepted later.
  ASSERT_EQ(redis.Cli({"CONFIG", "SET", "tcp-keepalive", "5"}), "OK");
  testing::SimExchange sim;
  testing::LogSink sink;
  testing::DravoSettings settings;
  settings.redis_address = redis.address();
  settings.rest_base_url = sim.base_url();
  settings.api_key = sim.options().api_key;
  settings.secret_key = sim.options().secret_key;
  settings.passphrase = sim.options().passphrase;
  settings.extra_env = {"DRAVO_FluentBitUrl=" + sink.address(), "DRAVO_SAVECANDLE=true"};
  testing::DravoProcess dravo(settings);
  ASSERT_TRUE(dravo.WaitForOutput("serverSystem time:", 10s)) << dravo.Stdout();

  // The reply of LPUSH is the list's length; "(error) ..." or "(connection error) ..." else.
  auto push = [&](const std::string& inst_id) {
    return redis.Cli({"LPUSH", "restQueue", testing::Request(inst_id, "15m", "2")}).rfind("(", 0);
  };
  auto served = [&](const std::string& inst_id) {
    return testing::WaitFor(
        [&] {
          return redis.Cli({"ZCARD", "candle15m|" + inst_id + "|sortedSet"}) == "2";
        },
        15s);
  };
  ASSERT_NE(push("BTC-USDT"), 0u);
  ASSERT_TRUE(served("BTC-USDT")) << dravo.Stdout();
  ASSERT_TRUE(testing::WaitFor([&] { return BlockedClients(redis) == 1; }, 5s));

  network.DropEverything(true);
  const Clock::time_point died = Clock::now();
  const bool noticed = dravo.WaitForOutput("brpop err: ", 60s);
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - died);
  std::printf("[drill] \"brpop err:\" %lld s after the path died\n",
              static_cast<long long>(after.count()));
  EXPECT_TRUE(noticed) << "the blocking pop never noticed the dead path\n" << dravo.Stdout();

  network.DropEverything(false);
  ASSERT_NE(push("ETH-USDT"), 0u);
  EXPECT_TRUE(served("ETH-USDT")) << dravo.Stdout();
  EXPECT_TRUE(dravo.process().Running());
  EXPECT_EQ(dravo.WarningsAndErrors(), "");
}

}  // namespace
}  // namespace dravo
