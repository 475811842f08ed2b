// The start line, the start-up warnings, the readiness rule and the help text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "app/command_line.h"
#include "app/operations.h"
#include "app/start_report.h"

namespace dravo::app {
namespace {

using namespace std::chrono_literals;

TEST(AppStartReport, StartLineNamesWhatDravoRunsWith) {
  StartFacts facts;
  facts.env = "demoEnv";
  facts.instance = "collector-1";
  facts.leads_by_lease = true;
  facts.config_path = "/srv/dravo/configs/basicConfig.json";
  facts.has_section = true;
  facts.redis_address = "127.0.0.1:6379";
  facts.exchange_base = "https://www.okx.com";
  facts.collector = "127.0.0.1:8888";
  facts.candle_storage = true;
  facts.metrics = "127.0.0.1:9464";
  const std::string line = StartLine(facts);
  EXPECT_EQ(line.rfind("dravo ", 0), 0u) << line;
  EXPECT_NE(line.find(" starting: env=demoEnv instance=collector-1 leader=lease "
                      "config=/srv/dravo/configs/basicConfig.json redis=127.0.0.1:6379 "
                      "redis-db=0 redis-user=(none) exchange=https://www.okx.com "
                      "collector=127.0.0.1:8888 candle-storage=on "
                      "metrics=127.0.0.1:9464"),
            std::string::npos)
      << line;
  EXPECT_TRUE(ConfigWarnings(facts).empty());

  facts.redis_address = "redis://:pw1@10.0.0.1:6379";
  facts.exchange_base = "https://user:pw2@www.okx.com";
  facts.collector = "u:pw3@fluent:2020";
  const std::string hidden = StartLine(facts);
  EXPECT_NE(hidden.find(" redis=redis://(hidden)@10.0.0.1:6379 redis-db=0 redis-user=(none) "
                        "exchange=https://(hidden)@www.okx.com "
                        "collector=(hidden)@fluent:2020 "),
            std::string::npos)
      << hidden;
  for (const char* secret : {"pw1", "pw2", "pw3"})
    EXPECT_EQ(hidden.find(secret), std::string::npos);

  StartFacts bare;
  const std::string empty_line = StartLine(bare);
  EXPECT_NE(empty_line.find("env=(none) instance=(none) leader=always config=(none) "
                            "redis=(none) redis-db=0 redis-user=(none) exchange=(none) "
                            "collector=(none) candle-storage=off metrics=off"),
            std::string::npos)
      << empty_line;
}

TEST(AppStartReport, StartLineShowsTlsSentinelsDatabaseAndUser) {
  struct Case {
    bool tls;
    std::vector<std::string> sentinels;
    bool sentinel_tls;
    std::string want;
  } cases[] = {
      {false, {}, false, " redis=10.0.0.1:6379 redis-db=7 redis-user=alice "},
      {true, {}, false, " redis=rediss://10.0.0.1:6379 redis-db=7 redis-user=alice "},
      {false,
       {"10.0.0.2:26379", "10.0.0.3:26379"},
       false,
       " redis=redis+sentinel://10.0.0.2:26379,10.0.0.3:26379/mymaster redis-sentinel-tls=off "
       "redis-db=7 redis-user=alice "},
      {true,
       {"10.0.0.2:26379"},
       true,
       " redis=rediss+sentinel://10.0.0.2:26379/mymaster redis-sentinel-tls=on redis-db=7 "
       "redis-user=alice "},
  };
  for (const auto& c : cases) {
    StartFacts facts;
    facts.redis_address = "10.0.0.1:6379";
    facts.redis_tls = c.tls;
    facts.redis_db = 7;
    facts.redis_user = "alice";
    facts.redis_sentinels = c.sentinels;
    facts.redis_master = "mymaster";
    facts.redis_sentinel_tls = c.sentinel_tls;
    const std::string line = StartLine(facts);
    EXPECT_NE(line.find(c.want), std::string::npos) << line;
  }
}

TEST(AppStartReport, ConfigWarningsForAMissingSectionAndACollectorAddress) {
  StartFacts facts;
  facts.env = "demoEnvv";
  facts.config_path = "/app/json/basicConfig.json";
  facts.collector = "";
  const std::vector<std::string> warnings = ConfigWarnings(facts);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].rfind("APP_ENV is \"demoEnvv\" but /app/json/basicConfig.json has no "
                              "section \"demoEnvv\": Redis falls back to 127.0.0.1:6379",
                              0),
            0u)
      << warnings[0];
  EXPECT_EQ(warnings[1].rfind("DRAVO_FluentBitUrl is unset or empty: ", 0), 0u) << warnings[1];
  EXPECT_NE(warnings[1].find(": no record will reach the log collector"), std::string::npos);

  facts.env = "";
  facts.collector = "fluent:2020";
  ASSERT_EQ(ConfigWarnings(facts).size(), 1u);
  EXPECT_EQ(ConfigWarnings(facts)[0].rfind("APP_ENV is not set and ", 0), 0u);
}

TEST(AppStartReport, AnUnusableCollectorAddressIsWarnedAboutAndNotShown) {
  StartFacts facts;
  facts.has_section = true;
  facts.collector = "user:secret@fluent:2020";
  const std::vector<std::string> warnings = ConfigWarnings(facts);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("DRAVO_FluentBitUrl is not a plain host[:port]", 0), 0u)
      << warnings[0];
  EXPECT_EQ(warnings[0].find("secret"), std::string::npos) << warnings[0];
  const std::string line = StartLine(facts);
  EXPECT_NE(line.find(" collector=(hidden)@fluent:2020 "), std::string::npos) << line;
  EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST(AppStartReport, ServerTimeWarningsByCode) {
  struct Case {
    const char* code;
    const char* ending;  // nullptr: no warning
  };
  const Case cases[] = {
      {"0", nullptr},
      {"", nullptr},
      {"50113", ": the API key, secret key or passphrase in the configuration is wrong"},
      {"50111", ": the API key, secret key or passphrase in the configuration is wrong"},
      {"50105", ": the API key, secret key or passphrase in the configuration is wrong"},
      {"50101", ": the API key belongs to the other environment (live or demo trading)"},
      {"50102", ": this machine's clock is off"},
      {"50110", ": this machine's address is not on the API key's allowed list"},
      {"50001", "\"msg\""},
  };
  for (const Case& c : cases) {
    const auto warning = ServerTimeWarning(c.code, "msg");
    if (c.ending == nullptr) {
      EXPECT_FALSE(warning.has_value()) << c.code;
      continue;
    }
    ASSERT_TRUE(warning.has_value()) << c.code;
    EXPECT_EQ(warning->rfind(std::string("the exchange answered the server-time call with code ") +
                                 c.code + " \"msg\"",
                             0),
              0u)
        << *warning;
    EXPECT_TRUE(warning->ends_with(c.ending)) << *warning;
  }
}

TEST(AppReadiness, RedisFirstThenTheLastGoodSnapshot) {
  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(NotReadyReason(MakeErr("dial tcp: connection refused"), now, now).value_or(""),
            "redis does not answer: dial tcp: connection refused");
  EXPECT_EQ(NotReadyReason({}, std::nullopt, now).value_or(""), "no good ticker snapshot yet");
  EXPECT_FALSE(NotReadyReason({}, now - 119s, now).has_value());
  EXPECT_EQ(NotReadyReason({}, now - 120s, now).value_or(""), "last good ticker snapshot 120s ago");
  EXPECT_EQ(NotReadyReason({}, now - 1h, now).value_or(""), "last good ticker snapshot 3600s ago");
}

TEST(AppReadiness, WorkersDownAreNamedInTheReason) {
  EXPECT_FALSE(WorkersDownReason({}).has_value());
  EXPECT_EQ(WorkersDownReason({"consumer"}).value_or(""), "worker down: consumer");
  EXPECT_EQ(WorkersDownReason({"shipper", "scheduler 1H"}).value_or(""),
            "workers down: shipper, scheduler 1H");
}

// Every environment variable the sources read, as far as a reader of the
// code can see it: getenv and EnvOrEmpty arguments and any "DRAVO_..." text.
std::set<std::string> VariablesInSources() {
  const std::regex read(R"re((?:getenv|EnvOrEmpty)\("([A-Za-z_][A-Za-z0-9_]*)"\))re");
  const std::regex dravo(R"re("(DRAVO_[A-Za-z0-9_]+)")re");
  std::set<std::string> names;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(std::string(DRAVO_SOURCE_DIR) + "/src")) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string source = text.str();
    for (const std::regex* pattern : {&read, &dravo}) {
      for (std::sregex_iterator it(source.begin(), source.end(), *pattern), end; it != end; ++it) {
        names.insert((*it)[1]);
      }
    }
  }
  return names;
}

TEST(AppCommandLine, HelpNamesEveryVariableAndFileDravoReads) {
  const std::string help = HelpText();
  const std::set<std::string> names = VariablesInSources();
  EXPECT_GE(names.size(), 8u);
  for (const std::string& name : names) {
    EXPECT_NE(help.find(name), std::string::npos) << name << " is read but not in --help";
  }
  for (const char* name :
       {"DRAVO_INSTANCE", "DRAVO_QUEUE_BACKLOG", "DRAVO_STOP_SECONDS", "DRAVO_FETCH_RATE",
        "DRAVO_LEASE_SECONDS", "DRAVO_LEADER", "/app/json/basicConfig.json",
        "configs/basicConfig.json", "https_proxy"}) {
    EXPECT_NE(help.find(name), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace dravo::app
