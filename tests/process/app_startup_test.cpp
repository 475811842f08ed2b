// The dravo executable as a user starts it, against redis-server, sim-exchange
// and log-sink: the start-up order, the first ticker snapshot, a candle request
// served end to end, and the starts that go on whatever fails.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "support/child_process.h"
#include "support/dravo_process.h"
#include "support/redis_server.h"
#include "support/servers.h"

namespace dravo {
namespace {

using namespace std::chrono_literals;
using testing::DravoProcess;
using testing::DravoSettings;

// A trailing newline adds no empty last element and empty text gives no lines, but an unterminated
// last line is returned as it stands. Output read while the program is still writing can therefore
// end in a partial line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// A redis-cli subscriber whose output (kind, channel, message per line) goes to a file.
class Subscriber {
 public:
  // Waits up to 5 s until the file holds one "subscribe" line per channel. Redis keeps no
  // published messages for later subscribers, so a test must build this before it starts whatever
  // publishes.
  Subscriber(const testing::RedisServer& server, std::vector<std::string> channels)
      : path_(testing::MakeTempDir() + "/messages") {
    std::vector<std::string> argv = {"/usr/bin/redis-cli", "-p", std::to_string(server.port()),
                                     "SUBSCRIBE"};
    argv.insert(argv.end(), channels.begin(), channels.end());
    process_ = std::make_unique<testing::ChildProcess>(argv, std::vector<std::string>{}, path_);
    size_t n = channels.size();
    testing::WaitFor([&] { return Count("subscribe") == n; }, 5s);
  }
  // Messages received on `channel`, in order.
  std::vector<std::string> Messages(const std::string& channel) const {
    // The whole file is read again on each call and nothing is consumed, so a later call returns
    // the earlier messages too and callers can poll for a total.
    auto lines = Lines(testing::ReadFile(path_));
    std::vector<std::string> out;
    // Writing the bound as i + 2 < size, not i < size - 2, keeps the unsigned size from wrapping
    // when there are fewer than two lines. It also passes over a message whose payload line has
    // not arrived yet.
    for (size_t i = 0; i + 2 < lines.size(); i++) {
      if (lines[i] == "message" && lines[i + 1] == channel) out.push_back(lines[i + 2]);
    }
    return out;
  }

 private:
  size_t Count(const std::string& kind) const {
    auto lines = Lines(testing::ReadFile(path_));
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), kind));
  }
  std::string path_;
  std::unique_ptr<testing::ChildProcess> process_;
};

// GoogleTest builds a new fixture for each test, so each has its own Redis, exchange and sink. A
// DravoProcess local to the test body is destroyed before these servers are.
class AppStartup : public ::testing::Test {
 protected:
  DravoSettings Settings(const std::string& rest_base_url) {
    DravoSettings s;
    s.redis_address = redis_.address();
    s.rest_base_url = rest_base_url;
    s.api_key = sim_.options().api_key;
    s.secret_key = sim_.options().secret_key;
    s.passphrase = sim_.options().passphrase;
    // This assigns the whole list, so a test that needs further variables must append them to the
    // returned settings, as the REDIS_URL test does.
    s.extra_env = {"DRAVO_FluentBitUrl=" + sink_.address(), "DRAVO_SAVECANDLE=true"};
    return s;
  }
  testing::RedisServer redis_;
  testing::SimExchange sim_;
  testing::LogSink sink_;
};

TEST_F(AppStartup, StartsInOrderPublishesTickersAndServesCandles) {
  // The list is seeded before dravo starts so that the first snapshot finds it. BTC-USDC is the
  // member not quoted in USDT; the first two messages must be the other two, in score order.
  redis_.Cli({"ZADD", "tickersList|sortedSet", "1", "BTC-USDT", "2", "ETH-USDT", "3", "BTC-USDC"});
  Subscriber subscriber(redis_, {"tickerInfo|publish-demoEnv", "allCandles|publish-demoEnv"});
  DravoProcess dravo(Settings(sim_.base_url()));

  // The first snapshot's two watched USDT spot tickers reach the channel and the sink.
  ASSERT_TRUE(testing::WaitFor(
      [&] { return subscriber.Messages("tickerInfo|publish-demoEnv").size() >= 2; }, 10s))
      << dravo.Stdout();
  auto tickers = subscriber.Messages("tickerInfo|publish-demoEnv");
  // rfind with position 0 can match only at the very start, so a result of 0 means "begins with"
  // and anything else is npos.
  EXPECT_EQ(tickers[0].rfind("{\"_id\":\"", 0), 0u);
  EXPECT_NE(tickers[0].find("\"instId\":\"BTC-USDT\""), std::string::npos) << tickers[0];
  EXPECT_NE(tickers[1].find("\"instId\":\"ETH-USDT\""), std::string::npos) << tickers[1];

  // A candle request pushed by another program is fetched, shipped, stored and published.
  redis_.Cli({"LPUSH", "restQueue", R"({"InstId":"BTC-USDT","Bar":"15m","Limit":"2"})"});
  ASSERT_TRUE(testing::WaitFor(
      [&] { return subscriber.Messages("allCandles|publish-demoEnv").size() >= 2; }, 10s))
      << dravo.Stdout();
  // Read at once, without polling: when the second message has arrived, both rows must already be
  // in the index.
  EXPECT_EQ(redis_.Cli({"ZCARD", "candle15m|BTC-USDT|sortedSet"}), "2");
  // Four records are the two tickers of the snapshot and the two candles that Limit 2 asks for;
  // the tag then tells the candles apart.
  ASSERT_TRUE(sink_.WaitForRecords(4, 5s));
  size_t candle_records = 0;
  for (const auto& r : sink_.Records()) {
    if (r.at("tag").as_string() == "vembrel.log.candle.15m") candle_records++;
  }
  EXPECT_EQ(candle_records, 2u);

  // Start-up order: the main Core's three lines, the server-time dump and its
  // line, then the workers' labels and the schedulers' start lines.
  ASSERT_TRUE(dravo.WaitForOutput("start LoopAllCoinsList: period:  6400", 5s));
  auto lines = Lines(dravo.Stdout());
  // Guards the fixed indexes below, which would otherwise read past the end of a short output.
  ASSERT_GT(lines.size(), 20u);
  EXPECT_EQ(lines[0], "当前环境:  demoEnv");
  EXPECT_EQ(lines[1], "gitBranch:  test-branch");
  EXPECT_EQ(lines[2], "gitCommitID:  0123abc");
  EXPECT_EQ(lines[3].rfind("  Request(", 0), 0u) << lines[3];
  size_t server_time = 0;
  // Finds the first server-time line. If there is none, server_time ends equal to the size and the
  // assertion after the loop stops the test.
  while (server_time < lines.size() && lines[server_time].rfind("serverSystem time: &{", 0) != 0) {
    server_time++;
  }
  ASSERT_LT(server_time, lines.size());
  for (size_t i = 4; i < server_time; i++) {
    EXPECT_EQ(lines[i].find("LoopAllCoinsList"), std::string::npos) << lines[i];
    EXPECT_NE(lines[i], "LoopRestTicker");
  }
  // Counting starts at the server time, so the main Core's environment line at index 0 is left
  // out. The 11 labels are 1 LoopRestTicker, 6 LoopAllCoinsList1 and 4 LoopAllCoinsList2; the last
  // two make the 10 environment lines and 10 start lines.
  int labels = 0, env_lines = 0, starts = 0;
  for (size_t i = server_time; i < lines.size(); i++) {
    const auto& l = lines[i];
    labels += l == "LoopRestTicker" || l == "LoopAllCoinsList1" || l == "LoopAllCoinsList2";
    env_lines += l == "当前环境:  demoEnv";
    starts += l.rfind("start LoopAllCoinsList: period: ", 0) == 0;
  }
  EXPECT_EQ(labels, 11);
  EXPECT_EQ(dravo.CountLines("LoopAllCoinsList2"), 4);
  EXPECT_EQ(dravo.CountLines("LoopAllCoinsList1"), 6);
  EXPECT_EQ(env_lines, 10);
  EXPECT_EQ(starts, 10);
  EXPECT_EQ(dravo.CountLines(
                "start LoopAllCoinsList: period:  380  delay:  90  mdura: 380  barPeriod:  15m  "
                "onceCount:  4  rge: 7"),
            1);
  EXPECT_TRUE(dravo.process().Running());
  EXPECT_EQ(dravo.WarningsAndErrors(), "");
}

TEST_F(AppStartup, WorkersWaitForASlowServerTimeAnswer) {
  testing::SimFault slow;
  slow.mode = "delay";
  slow.ms = 1500;
  slow.path = "/api/v5/public/time";
  sim_.AddFault(slow);
  DravoProcess dravo(Settings(sim_.base_url()));
  ASSERT_TRUE(dravo.WaitForOutput("LoopRestTicker\n", 10s)) << dravo.Stdout();
  std::string out = dravo.Stdout();
  // Both positions come from one copy of the output. A missing server-time line gives npos, the
  // largest value, so the comparison fails then too.
  EXPECT_LT(out.find("serverSystem time: &{"), out.find("LoopRestTicker\n"));
}

// A server-time call that is never answered holds the start for the signed
// call's time-out of 150 s, and no longer.
TEST_F(AppStartup, AHungServerTimeCallDelaysTheWorkersByItsTimeOutOnly) {
  testing::SimFault hang;
  hang.mode = "hang";
  hang.path = "/api/v5/public/time";
  sim_.AddFault(hang);
  // Taken before the process starts, so the measured time includes its launch. The 200 s wait is
  // longer than the 170 s limit, which lets a moderately late start be reported as a measured
  // time.
  const auto started = std::chrono::steady_clock::now();
  DravoProcess dravo(Settings(sim_.base_url()));
  ASSERT_TRUE(dravo.WaitForOutput("LoopRestTicker\n", 200s)) << dravo.Stdout();
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 149s);
  EXPECT_LE(waited, 170s);
}

TEST_F(AppStartup, AllWorkersStartWithRedisUnreachable) {
  redis_.Stop();
  DravoProcess dravo(Settings(sim_.base_url()));
  ASSERT_TRUE(testing::WaitFor([&] { return dravo.CountLines("LoopAllCoinsList1") == 6; }, 10s));
  ASSERT_TRUE(dravo.WaitForOutput("brpop err: ", 5s)) << dravo.Stdout();
  EXPECT_EQ(dravo.CountLines("LoopAllCoinsList2"), 4);
  EXPECT_EQ(dravo.CountLines("LoopRestTicker"), 1);
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        auto out = dravo.Stdout();
        size_t n = 0;
        for (size_t p = out.find("init redis client err: "); p != std::string::npos;
             p = out.find("init redis client err: ", p + 1)) {
          n++;
        }
        // Expects as many failures as the first test expects environment lines: the main Core's
        // and the 10 after the server time. The output only grows, so a count beyond 11 never
        // comes back and the wait fails.
        return n == 11;
      },
      10s));
  EXPECT_TRUE(dravo.process().Running());
}

// REDIS_URL in the URL form with a password: every Core connects with it, and no
// line shows it, neither while Redis answers nor once it is gone.
TEST_F(AppStartup, RedisUrlWithAPasswordWorksAndIsNeverShown) {
  // A second server beside the fixture's, whose address stays in the settings as the configured
  // one.
  testing::RedisServer guarded("s3cret");
  DravoSettings s = Settings(sim_.base_url());
  s.extra_env.push_back("REDIS_URL=redis://:s3cret@" + guarded.address() + "/0");
  DravoProcess dravo(s);
  ASSERT_TRUE(testing::WaitFor([&] { return dravo.CountLines("LoopAllCoinsList1") == 6; }, 10s));
  ASSERT_TRUE(dravo.WaitForOutput("curList:  []", 5s)) << dravo.Stdout();
  EXPECT_EQ(dravo.Stdout().find("redis状态不可用:"), std::string::npos) << dravo.Stdout();
  guarded.Stop();
  // The fixture's own Redis is still running, so this error shows that the workers were using the
  // address from REDIS_URL. Standard output is searched only afterwards, which covers the lines
  // from before and after the loss.
  ASSERT_TRUE(dravo.WaitForOutput("brpop err: ", 5s)) << dravo.Stdout();
  EXPECT_EQ(dravo.Stdout().find("s3cret"), std::string::npos) << dravo.Stdout();
  EXPECT_EQ(dravo.Stderr().find("s3cret"), std::string::npos) << dravo.Stderr();
}

TEST_F(AppStartup, StopsWithStatusOneWithoutAConfiguration) {
  std::string dir = testing::MakeTempDir();
  std::string out = dir + "/out", err = dir + "/err";
  // The fresh temporary directory has no configs folder, so the relative path cannot be found. The
  // error entry must name both places where a configuration is looked for.
  testing::ChildProcess dravo({testing::BinPath("dravo")}, {"APP_ENV=demoEnv"}, out, err, dir);
  EXPECT_EQ(dravo.Wait(10s), 1);
  EXPECT_NE(testing::ReadFile(out).find("err2: open configs/basicConfig.json: no such file"),
            std::string::npos)
      << testing::ReadFile(out);
  std::string text = testing::ReadFile(err);
  EXPECT_EQ(text.rfind("time=\"", 0), 0u) << text;
  EXPECT_NE(text.find("\" level=error msg=\"no usable configuration"), std::string::npos) << text;
  EXPECT_NE(text.find("/app/json/basicConfig.json"), std::string::npos) << text;
  EXPECT_NE(text.find("configs/basicConfig.json"), std::string::npos) << text;
}

// One leveled error entry, in the form of every other entry on standard error.
TEST_F(AppStartup, ABadSettingStopsWithStatusOneAndNamesIt) {
  // The raw strings keep the backslashes because the entry's msg is itself quoted and escapes the
  // quotes inside it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"DRAVO_QUEUE_BACKLOG=0",
       R"(DRAVO_QUEUE_BACKLOG: want a whole number from 1 to 1000000, got \"0\")"},
      {"DRAVO_STOP_SECONDS=ten",
       R"(DRAVO_STOP_SECONDS: want a whole number from 0 to 3600, got \"ten\")"},
      {"DRAVO_FETCH_RATE=-2", R"(DRAVO_FETCH_RATE: want a number from 0 to 1000, got \"-2\")"},
      {"DRAVO_INSTANCE=a b",
       R"(DRAVO_INSTANCE: want a name of at most 200 bytes without spaces or control )"
       R"(characters, got \"a b\")"},
  };
  // regex_match must cover the whole text and the dot does not match a newline, so a second entry
  // on standard error fails the test.
  const std::regex entry(R"re(time="[0-9T:+Z-]+" level=error msg="(.*)"\n)re");
  for (const auto& [setting, error] : cases) {
    std::string dir = testing::MakeTempDir();
    std::string out = dir + "/out", err = dir + "/err";
    testing::ChildProcess dravo({testing::BinPath("dravo")}, {"APP_ENV=demoEnv", setting}, out, err,
                                dir);
    EXPECT_EQ(dravo.Wait(10s), 1) << setting;
    const std::string text = testing::ReadFile(err);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(text, match, entry)) << text;
    EXPECT_EQ(match[1], error);
    // The directory has no configuration file either, yet standard output lacks the "err2: open"
    // line of the previous test: a bad setting must end the start before the configuration is
    // tried.
    EXPECT_EQ(testing::ReadFile(out), "") << setting;
  }
}

}  // namespace
}  // namespace dravo
