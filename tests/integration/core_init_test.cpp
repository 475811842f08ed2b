// Core's start lines, its Redis client and the watch list, against a real redis-server.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/core.h"
#include "diag/line.h"
#include "redis/client.h"
#include "support/capture.h"
#include "support/child_process.h"
#include "support/redis_server.h"

namespace dravo {
namespace {

using testing::CapturedOutput;
using testing::RedisServer;

// Blocks until the coroutine has finished, so `out` may be handed in by reference and read right
// after. The lambda captures nothing and takes what it needs as parameters, because those are kept
// in the coroutine's frame while captures would live only as long as the lambda object.
std::vector<std::string> ScoreList(CoreRef core, int64_t count) {
  std::vector<std::string> out;
  runtime::RunUntilDone([](CoreRef c, int64_t n, std::vector<std::string>& l) -> Task<void> {
    l = co_await c->GetScoreList(n);
  }(std::move(core), count, out));
  return out;
}

// Each test gets its own directory and a known environment. Init reads process-wide variables, so
// a test has to change them, and start its capture, before it calls Initialised.
class CoreInit : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::MakeTempDir();
    // Must match the section name that Config writes, or Init finds no Redis settings for this
    // environment.
    setenv("APP_ENV", "demoEnv", 1);
    setenv("gitBranchName", "main", 1);
    unsetenv("gitCommitID");
    // A REDIS_URL inherited from the shell would override the address of the test's own server.
    unsetenv("REDIS_URL");
  }
  void TearDown() override {
    unsetenv("APP_ENV");
    unsetenv("gitBranchName");
    unsetenv("REDIS_URL");
  }
  // Writes a configuration whose section points at `url` and returns its path list.
  std::vector<std::string> Config(const std::string& url, const std::string& password = "",
                                  int index = 0) {
    std::string path = dir_ + "/basicConfig.json";
    // The values are pasted in without JSON escaping, so they must hold no quotes or backslashes.
    // The final braces close "redis", the section and the whole object.
    testing::WriteFile(path, R"({"demoEnv":{"redis":{"url":")" + url + R"(","password":")" +
                                 password + R"(","index":)" + std::to_string(index) + "}}}");
    // The first path is never written, so each Init also has to get past an absent candidate
    // before it reaches the real file.
    return {dir_ + "/missing.json", path};
  }
  std::shared_ptr<Core> Initialised(std::vector<std::string> paths) {
    auto core = std::make_shared<Core>();
    runtime::RunUntilDone([](std::shared_ptr<Core> c, std::vector<std::string> p) -> Task<void> {
      // Init is expected to return no error even when Redis is down, refuses the password or has
      // an unreadable address; those tests look at the output or at RedisSettingsErr instead.
      // ASSERT_* cannot be used here, since its plain `return` does not compile in a coroutine.
      EXPECT_FALSE(co_await c->Init(p));
    }(core, std::move(paths)));
    return core;
  }
  std::string dir_;
};

TEST_F(CoreInit, PrintsStartLinesAndChecksRedis) {
  RedisServer server;
  CapturedOutput out;
  auto core = Initialised(Config(server.address()));
  // Compared whole, so a reachable Redis must add no line of its own. The unset gitCommitID leaves
  // only the two spaces after its colon.
  EXPECT_EQ(out.Text(), "当前环境:  demoEnv\ngitBranch:  main\ngitCommitID:  \n");
  EXPECT_EQ(core->Env, "demoEnv");
  ASSERT_TRUE(core->RedisCli);
  ASSERT_TRUE(core->WriteLogChan);
}

TEST_F(CoreInit, UnsetEnvironmentGivesEmptyEnv) {
  RedisServer server;
  unsetenv("APP_ENV");
  CapturedOutput out;
  auto core = Initialised(Config(server.address()));
  EXPECT_EQ(core->Env, "");
  // Only the start is compared: the file has no section for an empty name, and what follows is
  // left open.
  EXPECT_EQ(out.Text().rfind("当前环境:  \n", 0), 0u);
}

TEST_F(CoreInit, WrongPasswordIsReportedWithoutThePassword) {
  RedisServer server("right-password");
  CapturedOutput out;
  auto core = Initialised(Config(server.address(), "wrong-password"));
  std::string text = out.Text();
  EXPECT_NE(text.find("redis状态不可用: " + server.address() + " 0 "), std::string::npos) << text;
  EXPECT_NE(text.find("init redis client err:  "), std::string::npos) << text;
  EXPECT_EQ(text.find("wrong-password"), std::string::npos);
}

TEST_F(CoreInit, DatabaseIndexIsHonoured) {
  RedisServer server;
  // Added to database 2 only, so a client that ignored the index would read an empty list from
  // database 0.
  server.Cli({"ZADD", kWatchList, "1", "IN-DB-2"}, 2);
  auto core = Initialised(Config(server.address(), "", 2));
  // Started after Init, so the start lines stay out of the exact comparison below.
  CapturedOutput out;
  std::vector<std::string> list;
  runtime::RunUntilDone([](CoreRef c, std::vector<std::string>& l) -> Task<void> {
    l = co_await c->GetScoreList(5);
  }(core, list));
  EXPECT_EQ(list, std::vector<std::string>{"IN-DB-2"});
  EXPECT_EQ(out.Text(), "curList:  [IN-DB-2]\n");
}

TEST_F(CoreInit, RedisUrlOverridesTheConfiguredAddressUnlessEmpty) {
  RedisServer server;
  int dead_port = testing::FreeLoopbackPort();
  std::string dead = "127.0.0.1:" + std::to_string(dead_port);
  struct Case {
    const char* name;
    std::string configured;
    // Tells unset (nullopt) from set but empty; both must fall back to the configured address.
    std::optional<std::string> redis_url;
    bool reachable;
  } cases[] = {
      {"set", dead, server.address(), true},
      {"set but empty", server.address(), std::string(), true},
      {"unset", server.address(), std::nullopt, true},
      {"set to a dead address", server.address(), dead, false},
  };
  for (const auto& c : cases) {
    if (c.redis_url) {
      setenv("REDIS_URL", c.redis_url->c_str(), 1);
    } else {
      unsetenv("REDIS_URL");
    }
    // A fresh capture for each case, so a failure line from one cannot count for the next.
    CapturedOutput out;
    Initialised(Config(c.configured));
    bool failed = out.Text().find("redis状态不可用:") != std::string::npos;
    EXPECT_EQ(failed, !c.reachable) << c.name << ": " << out.Text();
  }
}

// A URL in REDIS_URL or in the file's "url" brings its own password, user and
// database; the lines show the address without them.
TEST_F(CoreInit, RedisUrlFormsCarryPasswordUserAndDatabase) {
  RedisServer server("s3cret");
  ASSERT_EQ(server.Cli({"ACL", "SETUSER", "alice", "on", ">al1cepw", "~*", "&*", "+@all"}), "OK");
  // Databases 0 and 2 hold different members, so the list that comes back shows which database was
  // chosen.
  server.Cli({"ZADD", kWatchList, "1", "IN-DB-0"});
  server.Cli({"ZADD", kWatchList, "1", "IN-DB-2"}, 2);
  const std::string hp = server.address();
  // What the URL states wins, and the file's own fields fill the gaps: "/2" beats index 0, while a
  // URL without a path keeps the file's index 2. A bare address in REDIS_URL replaces the file's
  // whole url, including the "wrong" password in it, yet "s3cret" and index 2 from the file still
  // apply.
  struct Case {
    std::string redis_url;  // empty: unset
    std::string file_url, file_password;
    int file_index;
    std::string want;  // the watch list, or the start of the "redis状态不可用:" line
  } cases[] = {
      {"redis://:s3cret@" + hp + "/2", hp, "", 0, "[IN-DB-2]"},
      {"redis://:s3cret@" + hp, hp, "wrong", 2, "[IN-DB-2]"},
      {"redis://s3cret@" + hp + "/0", hp, "", 2, "[IN-DB-0]"},
      {"", "redis://alice:al1cepw@" + hp + "/2", "", 0, "[IN-DB-2]"},
      {"redis://" + hp + "/2", hp, "s3cret", 0, "[IN-DB-2]"},
      {hp, "redis://:wrong@" + hp, "s3cret", 2, "[IN-DB-2]"},
      {"redis://:wrong@" + hp + "/0", hp, "s3cret", 2, "redis状态不可用: " + hp + " 0 WRONGPASS"},
      // A TLS handshake that a plain server never answers; nothing is sent in plain text.
      {"rediss://:s3cret@" + hp, hp, "", 0,
       "redis状态不可用: " + hp + " 0 dial tcp " + hp + ": i/o timeout"},
      // An address that does not read stops the start, and nothing is sent.
      {"redis://:s3cret@" + hp + "/x", hp, "", 0,
       "! REDIS_URL: the Redis address (redis://...) cannot be read: the database is not a "
       "number from 0 to 2147483647"},
      {"", "redis://:s3cret" + hp, "", 0,
       "! the redis url of section \"demoEnv\" in CONFIG: the Redis address (redis://...) "
       "cannot be read: too many colons in address"},
  };
  for (const auto& c : cases) {
    if (c.redis_url.empty()) {
      unsetenv("REDIS_URL");
    } else {
      setenv("REDIS_URL", c.redis_url.c_str(), 1);
    }
    const std::string name = c.redis_url + " / " + c.file_url;
    CapturedOutput out;
    auto core = Initialised(Config(c.file_url, c.file_password, c.file_index));
    ScoreList(core, 5);
    const std::string text = out.Text();
    // The first characters of `want` choose the check: "! " for a settings error, "[" for a list,
    // anything else for the start of a failure line.
    if (c.want.rfind("! ", 0) == 0) {
      ASSERT_TRUE(core->RedisSettingsErr) << name;
      std::string want = c.want.substr(2);
      if (size_t at = want.find("CONFIG"); at != std::string::npos) {
        // The file lies in a temporary directory, so its path is known only now; 6 is the length
        // of "CONFIG".
        want.replace(at, 6, core->Cfg->Path);
      }
      EXPECT_EQ(core->RedisSettingsErr->message, want) << name;
      EXPECT_EQ(text.find("redis状态不可用:"), std::string::npos) << name << "\n" << text;
    } else if (c.want.rfind("[", 0) == 0) {
      EXPECT_FALSE(core->RedisSettingsErr) << name;
      EXPECT_EQ(text.find("redis状态不可用:"), std::string::npos) << name << "\n" << text;
      EXPECT_NE(text.find("curList:  " + c.want + "\n"), std::string::npos) << name << "\n" << text;
    } else {
      // The leading newline ties the match to the start of a line.
      EXPECT_NE(text.find("\n" + c.want), std::string::npos) << name << "\n" << text;
    }
    // The search is case-sensitive, so the server's own "WRONGPASS" does not count as the password
    // "wrong".
    for (const char* secret : {"s3cret", "al1cepw", "wrong"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << name << "\n" << text;
    }
  }
}

// The client as Init makes it, with the default time-outs: a command on a
// server that holds every command gives up within a few seconds.
TEST_F(CoreInit, CommandOnAPausedServerTimesOutWithinSeconds) {
  using namespace std::chrono_literals;
  RedisServer server;
  auto core = Initialised(Config(server.address()));
  runtime::RunUntilDone([](CoreRef c, const RedisServer& s) -> Task<void> {
    EXPECT_FALSE((co_await c->RedisCli->Ping()).err);
    // The pause of 20 s far outlasts the 6 s bound, so only the client's own time-out can end the
    // second Ping in time.
    EXPECT_EQ(s.Cli({"CLIENT", "PAUSE", "20000"}), "OK");
    const auto start = std::chrono::steady_clock::now();
    auto pong = co_await c->RedisCli->Ping();
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_NE(diag::Operand(pong.err).find("i/o timeout"), std::string::npos);
    // The lower bound shows that the client really waited and did not fail at once.
    EXPECT_GE(waited, 2s);
    EXPECT_LT(waited, 6s);
  }(core, server));
  server.Cli({"CLIENT", "UNPAUSE"});
}

TEST_F(CoreInit, ServerDownAtInitWorksOnceItIsUp) {
  RedisServer server;
  server.Stop();
  CapturedOutput out;
  auto core = Initialised(Config(server.address()));
  std::string text = out.Text();
  // Reads `text` by reference and steps on by one character after each match.
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
      n++;
    return n;
  };
  EXPECT_EQ(count("redis状态不可用: " + server.address() + " 0 "), 1u) << text;
  EXPECT_EQ(count("init redis client err:  "), 1u) << text;

  // Init is not run again: the same client has to connect by itself once its address answers.
  server.Start();
  server.Cli({"ZADD", kWatchList, "1", "BTC-USDT"});
  std::vector<std::string> list;
  runtime::RunUntilDone([](CoreRef c, std::vector<std::string>& l) -> Task<void> {
    l = co_await c->GetScoreList(5);
  }(core, list));
  EXPECT_EQ(list, std::vector<std::string>{"BTC-USDT"});
}

TEST_F(CoreInit, GetScoreListCountsAndFailures) {
  RedisServer server;
  auto core = Initialised(Config(server.address()));
  for (int i = 0; i < 7; i++) {
    // Scores fall as i rises: I0 gets 7 and I6 gets 1, so the lowest-first list runs from I6 to
    // I0.
    server.Cli({"ZADD", kWatchList, std::to_string(7 - i), "I" + std::to_string(i)});
  }
  server.Cli({"ZADD", kWatchList, "1", "A-SAME-SCORE"});  // equal scores: byte order
  struct Case {
    int64_t count;
    std::vector<std::string> want;
  } cases[] = {
      {5, {"A-SAME-SCORE", "I6", "I5", "I4", "I3"}},
      {100, {"A-SAME-SCORE", "I6", "I5", "I4", "I3", "I2", "I1", "I0"}},
      {0, {"A-SAME-SCORE", "I6", "I5", "I4", "I3", "I2", "I1", "I0"}},  // 0..-1: the whole set
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    runtime::RunUntilDone([](CoreRef core, int64_t n, std::vector<std::string>& l) -> Task<void> {
      l = co_await core->GetScoreList(n);
    }(core, c.count, got));
    EXPECT_EQ(got, c.want) << c.count;
  }

  // A missing key reads as an empty set, so no error line is expected.
  server.Cli({"DEL", kWatchList});
  {
    CapturedOutput out;
    std::vector<std::string> got = ScoreList(core, 5);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(out.Text(), "curList:  []\n");
  }

  // Turns the key into a plain string, which sorted-set commands refuse. The error is printed
  // first and the empty list still follows.
  server.Cli({"SET", kWatchList, "not a sorted set"});
  {
    CapturedOutput out;
    std::vector<std::string> got = ScoreList(core, 5);
    EXPECT_TRUE(got.empty());
    std::string text = out.Text();
    EXPECT_EQ(text.rfind("zrevrange err: WRONGTYPE", 0), 0u) << text;
    EXPECT_NE(text.find("\ncurList:  []\n"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace dravo
