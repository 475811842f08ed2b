// A candle scheduler on a 3 s cycle against a real redis-server: it fires at
// its second, reads the watch list in score order and pushes one request per
// entry but the last, spread over mdura, each with After on a minute and at
// most rge - 1 bars back; onceCount shows in the first line and nowhere else.
//
// A scheduler never returns, so each runs in a forked child of its own, which
// the test ends by its pid; the child ends by itself after 20 s at the latest.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "candle/scheduler.h"
#include "diag/line.h"
#include "runtime/runtime.h"
#include "support/child_process.h"
#include "support/redis_server.h"

namespace dravo::candle {
namespace {

using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

constexpr int64_t kPeriod = 3;
constexpr int64_t kMdura = 2;  // interval 2 s / 7 = 285.7 ms for five entries
constexpr auto kInterval = 285ms;
constexpr int64_t kRge = 7;
constexpr int64_t kBarMinutes = 15;
constexpr const char* kBar = "15m";

const std::string kWatched = "[BTC-USDT SOL-USDT ETH-USDT ADA-USDT XRP-USDT]";
const std::vector<std::string> kDispatched = {"BTC-USDT", "SOL-USDT", "ETH-USDT", "ADA-USDT"};

int64_t MillisSinceEpoch(SysClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One scheduler in a child process, with a redis-server and a working folder
// (its configuration and its standard output) of its own.
class ScheduledChild {
 public:
  explicit ScheduledChild(int64_t once_count) : once_count_(once_count) {
    std::filesystem::create_directories(dir_ + "/configs");
    testing::WriteFile(dir_ + "/configs/basicConfig.json",
                       R"({"schedTest":{"redis":{"url":")" + redis_.address() +
                           R"(","password":"","index":0},"connect":{}}})");
    // Scores out of name order, and a sixth member beyond the watch list.
    redis_.Cli({"ZADD", "tickersList|sortedSet", "3", "ETH-USDT", "1", "BTC-USDT", "5", "XRP-USDT",
                "2", "SOL-USDT", "4", "ADA-USDT", "6", "DOGE-USDT"});
  }
  ~ScheduledChild() { Stop(); }
  ScheduledChild(const ScheduledChild&) = delete;
  ScheduledChild& operator=(const ScheduledChild&) = delete;

  void Start(int64_t delay) {
    pid_ = fork();
    if (pid_ == 0) RunScheduler(delay);
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::string Output() const { return testing::ReadFile(dir_ + "/stdout"); }
  int64_t QueueLength() const { return std::atoll(redis_.Cli({"LLEN", "restQueue"}).c_str()); }
  // The pushed elements, oldest first (LPUSH puts the newest at the head).
  std::vector<std::string> Pushed() const {
    auto items = Lines(redis_.Cli({"LRANGE", "restQueue", "0", "-1"}));
    std::reverse(items.begin(), items.end());
    return items;
  }
  int64_t once_count() const { return once_count_; }

  // What the test saw while polling.
  SysClock::time_point first_watch_list{};
  std::vector<SysClock::time_point> push_seen;

 private:
  [[noreturn]] void RunScheduler(int64_t delay) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (chdir(dir_.c_str()) != 0) _exit(126);
    setenv("APP_ENV", "schedTest", 1);
    setenv("gitBranchName", "b", 1);
    setenv("gitCommitID", "c", 1);
    unsetenv("REDIS_URL");
    diag::SetOutputFd(open("stdout", O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644));
    runtime::Loop().notify_fork(asio::execution_context::fork_child);
    runtime::Spawn(LoopAllCoinsList(kPeriod, delay, kMdura, kBar, once_count_, kRge, 1s));
    runtime::RunUntilDone(runtime::Sleep(20s));
    _exit(0);
  }

  int64_t once_count_;
  testing::RedisServer redis_;
  std::string dir_ = testing::MakeTempDir();
  pid_t pid_ = -1;
};

// Polls both children until each has pushed four requests and then stayed
// quiet long enough that a fifth (due one interval after the fourth) would
// have shown; the next run cannot start before mdura has passed.
void Observe(std::vector<std::unique_ptr<ScheduledChild>>& children) {
  const auto deadline = SysClock::now() + 12s;
  std::vector<bool> done(children.size(), false);
  while (SysClock::now() < deadline && std::find(done.begin(), done.end(), false) != done.end()) {
    for (size_t i = 0; i < children.size(); i++) {
      auto& c = *children[i];
      if (done[i]) continue;
      const auto now = SysClock::now();
      if (c.first_watch_list == SysClock::time_point{} &&
          c.Output().find("allCoins3") != std::string::npos) {
        c.first_watch_list = now;
      }
      while (static_cast<int64_t>(c.push_seen.size()) < c.QueueLength()) c.push_seen.push_back(now);
      if (c.push_seen.size() >= 4 && now - c.push_seen[3] > 450ms) {
        c.Stop();
        done[i] = true;
      }
    }
    std::this_thread::sleep_for(5ms);
  }
}

void ExpectScheduledRun(const ScheduledChild& c, int64_t firing_second) {
  SCOPED_TRACE("onceCount " + std::to_string(c.once_count()));
  const std::string output = c.Output();
  SCOPED_TRACE(output);

  // It fires within its second: not before, and the read at once.
  ASSERT_NE(c.first_watch_list, SysClock::time_point{}) << "never fired";
  const int64_t watch_ms = MillisSinceEpoch(c.first_watch_list);
  EXPECT_GE(watch_ms, firing_second * 1000);
  EXPECT_LT(watch_ms, firing_second * 1000 + 1100);

  // Four requests one interval apart, the first one interval after the read.
  const std::vector<std::string> pushed = c.Pushed();
  ASSERT_EQ(pushed.size(), 4u);
  ASSERT_EQ(c.push_seen.size(), 4u);
  EXPECT_GE(c.push_seen[0] - c.first_watch_list, kInterval - 100ms);
  for (size_t k = 1; k < 4; k++) EXPECT_GE(c.push_seen[k] - c.push_seen[k - 1], kInterval - 100ms);

  const std::regex request(
      R"re(\{"InstId":"([A-Z-]+)","Bar":"15m","After":(\d+),"Before":0,"Limit":"","Duration":0,"WithWs":false\})re");
  for (size_t k = 0; k < 4; k++) {
    SCOPED_TRACE(pushed[k]);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(pushed[k], m, request));
    EXPECT_EQ(m[1], kDispatched[k]);
    const int64_t after = std::stoll(m[2]);
    EXPECT_EQ(after % 60000, 0);
    const int64_t seen_ms = MillisSinceEpoch(c.push_seen[k]);
    EXPECT_LE(after, seen_ms - seen_ms % 60000);
    const int64_t earliest_reading = seen_ms - 1000;
    EXPECT_GE(after,
              earliest_reading - earliest_reading % 60000 - (kRge - 1) * kBarMinutes * 60000);
  }

  // The lines: the Core's three, the first line, then the main loop's run.
  // The firing's later watch-list reads (one per timer tick while the second
  // lasts) print in between at moments of their own; they are counted apart.
  std::vector<std::string> lines = Lines(output);
  ASSERT_GE(lines.size(), 4u);
  const std::vector<std::string> head(lines.begin(), lines.begin() + 4);
  EXPECT_EQ(head, (std::vector<std::string>{
                      "当前环境:  schedTest", "gitBranch:  b", "gitCommitID:  c",
                      "start LoopAllCoinsList: period:  3  delay:  " +
                          std::to_string(firing_second % kPeriod) + "  mdura: 2  barPeriod:  15m " +
                          " onceCount:  " + std::to_string(c.once_count()) + "  rge: 7"}));
  int reads = 0;
  int handed = 0;
  std::vector<std::string> run;
  for (size_t i = 4; i < lines.size(); i++) {
    if (lines[i] == "curList:  " + kWatched) {
      reads++;
    } else if (lines[i] == "allCoins3 " + kWatched) {
      handed++;
    } else {
      run.push_back(lines[i]);
    }
  }
  EXPECT_GE(reads, 1);
  EXPECT_EQ(reads, handed);
  std::vector<std::string> want_run = {"allCoins allScore " + kWatched};
  for (size_t k = 0; k < 4; k++) {
    want_run.push_back("instId:  " + kDispatched[k]);
    want_run.push_back("allCoins lpush js: " + pushed[k]);
  }
  EXPECT_EQ(run, want_run);
}

TEST(LoopAllCoinsList, FiresAtItsSecondAndPushesAllButTheLastWatchedInstrument) {
  // Two schedulers that differ in onceCount only.
  std::vector<std::unique_ptr<ScheduledChild>> children;
  children.push_back(std::make_unique<ScheduledChild>(4));
  children.push_back(std::make_unique<ScheduledChild>(28));

  // Start early in a second, two seconds before the firing second, and with
  // no other firing second in between: the 1 s timer has ticked by then, so
  // the firing reads the watch list at once.
  std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(SysClock::now()) + 50ms);
  const int64_t firing_second = MillisSinceEpoch(SysClock::now()) / 1000 + 2;
  for (auto& c : children) c->Start(firing_second % kPeriod);
  Observe(children);
  for (const auto& c : children) ExpectScheduledRun(*c, firing_second);
}

}  // namespace
}  // namespace dravo::candle
