// The dravo executable with Redis settings that cannot be used: a malformed
// address (in REDIS_URL or the configuration file), TLS files that cannot be
// read, sentinel settings that do not go together. Each stops the start with
// status 1 and one error entry naming the setting, and no password typed
// anywhere in the address ever appears in any output.
#include <gtest/gtest.h>

#include <sstream>

#include "support/child_process.h"
#include "support/dravo_process.h"

namespace dravo {
namespace {

using namespace std::chrono_literals;
using testing::DravoProcess;
using testing::DravoSettings;

constexpr const char* kSecret = "PASSWORD9";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST(AppRedisSettings, AnUnusableRedisSettingStopsTheStartWithoutShowingAPassword) {
  struct Case {
    std::string redis_url;  // REDIS_URL; empty: unset
    std::string file_url;   // the configuration's url
    std::vector<std::string> env;
    std::string names;  // what the one error entry must hold
  } cases[] = {
      {"redis://:PASSWORD9@:6379", "", {}, "REDIS_URL: the Redis address (redis://...)"},
      {"redis://:PASSWORD9@127.0.0.1:0", "", {}, "from 1 to 65535"},
      {"redis://:PASSWORD9@127.0.0.1:99999", "", {}, "from 1 to 65535"},
      {"redis://:PASSWORD9@127.0.0.1:6379/-1", "", {}, "from 0 to 2147483647"},
      {"redis://:PASSWORD9@127.0.0.1:6379/2147483648", "", {}, "from 0 to 2147483647"},
      {"redis://:PASSWORD9@127.0.0.1:6379/0junk", "", {}, "from 0 to 2147483647"},
      {"redis://:PASSWORD9@127.0.0.1:6379?db=1", "", {}, "a query"},
      {"http://:PASSWORD9@127.0.0.1:6379", "", {}, "REDIS_URL: the Redis address (http://...)"},
      {"redis://:PASSWORD9127.0.0.1:6379", "", {}, "REDIS_URL: the Redis address (redis://...)"},
      {"127.0.0.1:6379:PASSWORD9", "", {}, "REDIS_URL: the Redis address cannot be read"},
      {"PASSWORD9@127.0.0.1:6379", "", {}, "REDIS_URL: the Redis address cannot be read"},
      {"",
       "redis://:PASSWORD9@:6379",
       {},
       "the redis url of section \\\"demoEnv\\\" in configs/basicConfig.json"},
      {"",
       "127.0.0.1:6379:PASSWORD9",
       {},
       "the redis url of section \\\"demoEnv\\\" in configs/basicConfig.json"},
      {"rediss://:PASSWORD9@127.0.0.1:6380",
       "",
       {"DRAVO_REDIS_CA_FILE=/nonexistent/ca.pem"},
       "DRAVO_REDIS_CA_FILE: /nonexistent/ca.pem: "},
      {"rediss://:PASSWORD9@127.0.0.1:6380",
       "",
       {"DRAVO_REDIS_CERT_FILE=/nonexistent/c.pem"},
       "DRAVO_REDIS_CERT_FILE: set without DRAVO_REDIS_KEY_FILE"},
      {"redis://:PASSWORD9@127.0.0.1:6380",
       "",
       {"DRAVO_REDIS_CA_FILE=/nonexistent/ca.pem"},
       "DRAVO_REDIS_CA_FILE: set, but nothing connects to Redis with TLS"},
      {"redis://:PASSWORD9@127.0.0.1:6380",
       "",
       {"DRAVO_REDIS_SENTINELS=127.0.0.1:26379"},
       "DRAVO_REDIS_SENTINELS: set without DRAVO_REDIS_MASTER"},
      {"redis://:PASSWORD9@127.0.0.1:6380",
       "",
       {"DRAVO_REDIS_SENTINELS=127.0.0.1:26379,127.0.0.1", "DRAVO_REDIS_MASTER=mymaster"},
       "DRAVO_REDIS_SENTINELS: entry 2 cannot be read"},
      {"redis://:PASSWORD9@127.0.0.1:6380",
       "",
       {"DRAVO_REDIS_SENTINELS=127.0.0.1:26379", "DRAVO_REDIS_MASTER=mymaster",
        "DRAVO_REDIS_SENTINEL_TLS=yes"},
       "DRAVO_REDIS_SENTINEL_TLS: must be "},
  };
  for (const auto& c : cases) {
    const std::string name = c.redis_url + " / " + c.file_url;
    DravoSettings settings;
    settings.redis_address = c.file_url;
    settings.rest_base_url = "http://127.0.0.1:1";
    settings.redis_password = kSecret;  // DravoProcess looks for it in every output
    settings.extra_env = c.env;
    if (!c.redis_url.empty()) settings.extra_env.push_back("REDIS_URL=" + c.redis_url);
    DravoProcess dravo(settings);
    EXPECT_EQ(dravo.process().Wait(10s), 1) << name;
    const std::vector<std::string> errors = Lines(dravo.Stderr());
    ASSERT_EQ(errors.size(), 1u) << name << "\n" << dravo.Stderr();
    EXPECT_NE(errors[0].find(" level=error msg="), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find(c.names), std::string::npos) << name << "\n" << errors[0];
    // Nothing was asked of Redis: no line of the connection check.
    EXPECT_EQ(dravo.Stdout().find("redis状态不可用:"), std::string::npos) << dravo.Stdout();
    EXPECT_EQ((dravo.Stdout() + dravo.Stderr()).find(kSecret), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace dravo
