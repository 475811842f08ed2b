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

// dravo's connections blocked on the server (CLIENT LIST: named "dravo|...", flag b).
int BlockedDravoClients(const testing::RedisServer& redis) {
  std::istringstream list(redis.Cli({"CLIENT", "LIST"}));
  int blocked = 0;
  for (std::string line; std::getline(list, line);) {
    const size_t flags = line.find(" flags=");
    if (line.find(" name=dravo|") == std::string::npos || flags == std::string::npos) continue;
    const std::string value = line.substr(flags + 7, line.find(' ', flags + 7) - flags - 7);
    blocked += value.find('b') != std::string::npos;
  }
  return blocked;
}

TEST(DrillDeadRedisPath, PopNoticesWithinAMinuteAndRequestsAreServedOnceThePathIsBack) {
  if (std::string why = NetworkNamespace::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  NetworkNamespace network;
  testing::RedisServer redis("", NetworkNamespace::kFarHost, network.Launcher());
  // The server learns that its side of a connection died only through keepalive of its
  // own, 300 s by default: until then the dead pop is still a waiting client to it, which
  // takes the next element pushed. dravo must end that client and return the element.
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

  // Pushed beside the server while the path is dead: the server moves it for the dead pop
  // into the processing list, and its reply never arrives.
  const std::string dir = testing::MakeTempDir();
  int calls = 0;
  auto beside = [&](std::vector<std::string> args) {
    const std::string out = dir + "/cli" + std::to_string(++calls);
    std::vector<std::string> argv = network.Launcher();
    argv.insert(argv.end(), {"/usr/bin/redis-cli", "-h", NetworkNamespace::kFarHost, "-p",
                             std::to_string(redis.port())});
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_EQ(testing::ChildProcess(argv, {}, out).Wait(), 0);
    return testing::ReadFile(out);
  };
  EXPECT_EQ(beside({"LPUSH", "restQueue", testing::Request("ETH-USDT", "15m", "2")}), "1\n");
  EXPECT_EQ(beside({"LLEN", "restQueue"}), "0\n") << "the dead pop took it";
  network.DropEverything(false);
  EXPECT_TRUE(served("ETH-USDT")) << dravo.Stdout();
  // Pushed once the path is back: served by the new pop, not by a dead one.
  ASSERT_NE(push("SOL-USDT"), 0u);
  EXPECT_TRUE(served("SOL-USDT")) << dravo.Stdout();
  // The dead pop's client was ended on the server: only the new one waits there, and it
  // is the one that takes what comes next, within seconds.
  EXPECT_TRUE(testing::WaitFor([&] { return BlockedDravoClients(redis) == 1; }, 5s))
      << redis.Cli({"CLIENT", "LIST"});
  EXPECT_LE(BlockedDravoClients(redis), 1) << redis.Cli({"CLIENT", "LIST"});
  ASSERT_NE(push("BTC-USDC"), 0u);
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        return redis.Cli({"ZCARD", "candle15m|BTC-USDC|sortedSet"}) == "2";
      },
      5s))
      << dravo.Stdout();
  EXPECT_TRUE(dravo.process().Running());
  EXPECT_NE(dravo.Stderr().find("returned 1 request that a lost connection had moved into "),
            std::string::npos)
      << dravo.Stderr();
  // The dead path is told once, when it was noticed, and its end once.
  const std::string warnings = dravo.WarningsAndErrors();
  EXPECT_EQ(testing::Lines(warnings).size(), 1u) << warnings;
  EXPECT_NE(warnings.find(" stopped answering: "), std::string::npos) << warnings;
  EXPECT_NE(dravo.Stderr().find(" answers again, after "), std::string::npos) << dravo.Stderr();
}

}  // namespace
}  // namespace dravo
