// Fault drill: queue elements far longer than any request, under a limit of the address
// space. A 300 MB element pushed onto "restQueue" must never be read into memory: the
// take refuses it at its header, Redis moves it to "restQueue|refused", the next request
// is served, the peak of memory hardly moves, and a restart does not take it again. An
// element too long that an earlier run left in the processing list goes the same way at
// start instead of back onto the queue.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "support/drill.h"

namespace dravo {
namespace {

using namespace std::chrono_literals;
using testing::CountLinesStartingWith;
using testing::DrillWorld;

constexpr const char* kProcessing = "restQueue|processing|long";
constexpr const char* kRefusedLine = "refused an element of ";

// The peak resident memory of the process in KiB (VmHWM).
int64_t PeakKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  }
  return 0;
}

// Pushes an element of `bytes` bytes (a JSON-looking text) onto `list` with redis-cli,
// which reads it from a file.
void PushLong(const testing::RedisServer& redis, const std::string& command,
              const std::string& list, size_t bytes) {
  const std::string dir = testing::MakeTempDir();
  const std::string path = dir + "/element";
  {
    std::ofstream out(path, std::ios::binary);
    const std::string head = R"({"InstId":"BTC-USDT","Bar":"15m","x":")";
    out << head;
    const std::string chunk(1 << 20, 'x');
    size_t left = bytes - head.size() - 2;
    while (left > 0) {
      const size_t n = std::min(left, chunk.size());
      out.write(chunk.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    out << "\"}";
  }
  const std::string shell = "/usr/bin/redis-cli -p " + std::to_string(redis.port()) + " -x " +
                            command + " '" + list + "' < " + path;
  ASSERT_EQ(testing::ChildProcess({"/bin/sh", "-c", shell}).Wait(60s), 0);
  std::remove(path.c_str());
}

std::unique_ptr<testing::DravoProcess> Start(const DrillWorld& world) {
  testing::DravoSettings settings = world.Settings();
  settings.extra_env.insert(settings.extra_env.end(),
                            {"DRAVO_INSTANCE=long", "DRAVO_LEADER=always"});
  // Far below what reading the element would take (it once took 1.29 GB).
  settings.launcher = {"/usr/bin/prlimit", "--as=1073741824", "--"};
  auto dravo = std::make_unique<testing::DravoProcess>(settings);
  if (!dravo->WaitForOutput("serverSystem time:", 10s)) ADD_FAILURE() << dravo->Stdout();
  return dravo;
}

bool Served(DrillWorld& world, const std::string& inst_id, const std::string& bar) {
  return testing::WaitFor(
      [&] {
        return world.redis().Cli({"ZCARD", "candle" + bar + "|" + inst_id + "|sortedSet"}) == "1";
      },
      15s);
}

TEST(DrillLongElement, IsRefusedUnreadMovedAsideAndNeverTakenAgain) {
  DrillWorld world;
  // Left by an earlier run: a request and, newer, an element too long.
  world.redis().Cli({"LPUSH", kProcessing, testing::Request("SOL-USDT", "15m", "1")});
  PushLong(world.redis(), "LPUSH", kProcessing, 1 << 20);

  auto dravo = Start(world);
  EXPECT_TRUE(Served(world, "SOL-USDT", "15m")) << dravo->Stdout();
  EXPECT_EQ(world.redis().Cli({"LLEN", "restQueue|refused"}), "1");
  EXPECT_NE(
      dravo->Stderr().find(kRefusedLine + std::to_string(1 << 20) + " bytes in " + kProcessing),
      std::string::npos)
      << dravo->Stderr();

  const int64_t peak_before = PeakKib(dravo->process().pid());
  PushLong(world.redis(), "LPUSH", "restQueue", 300'000'000);
  world.Push({testing::Request("ETH-USDT", "1H", "1")});
  EXPECT_TRUE(Served(world, "ETH-USDT", "1H")) << dravo->Stdout();
  const int64_t peak_after = PeakKib(dravo->process().pid());
  std::printf("[drill] peak resident memory %lld KiB before the 300 MB element, %lld KiB after\n",
              static_cast<long long>(peak_before), static_cast<long long>(peak_after));
  EXPECT_LT(peak_after - peak_before, 8 * 1024);
  EXPECT_TRUE(dravo->process().Running());
  EXPECT_EQ(world.redis().Cli({"LLEN", "restQueue|refused"}), "2");
  EXPECT_EQ(world.redis().Cli({"LLEN", kProcessing}), "0");
  EXPECT_EQ(world.redis().Cli({"LLEN", "restQueue"}), "0");
  EXPECT_EQ(CountLinesStartingWith(dravo->Stdout(),
                                   "brpop err: redis: protocol error: bulk string of 300000000 "
                                   "bytes, over the bound of 65536"),
            1)
      << dravo->Stdout();
  EXPECT_NE(dravo->Stderr().find(kRefusedLine + std::string("300000000 bytes in ") + kProcessing),
            std::string::npos)
      << dravo->Stderr();
  // The newest refused element first.
  EXPECT_EQ(world.redis().Cli(
                {"EVAL", "return #redis.call('LINDEX', KEYS[1], 0)", "1", "restQueue|refused"}),
            "300000000");
  dravo->process().Signal(SIGTERM);
  EXPECT_EQ(dravo->process().Wait(30s), 0);

  // A restart finds nothing to take again.
  auto again = Start(world);
  world.Push({testing::Request("BTC-USDT", "4H", "1")});
  EXPECT_TRUE(Served(world, "BTC-USDT", "4H")) << again->Stdout();
  EXPECT_EQ(world.redis().Cli({"LLEN", "restQueue|refused"}), "2");
  EXPECT_EQ(again->Stderr().find(kRefusedLine), std::string::npos) << again->Stderr();
  EXPECT_EQ(CountLinesStartingWith(again->Stdout(), "brpop err: "), 0) << again->Stdout();
}

}  // namespace
}  // namespace dravo
