// The servers a ticker snapshot meets, for tests: sim-exchange, redis-server
// and log-sink on loopback, a Core configured for them with the shipper
// serving its queue, and helpers to seed the watch list and craft answers.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/core.h"
#include "logship/shipper.h"
#include "redis/client.h"
#include "runtime/runtime.h"
#include "support/child_process.h"
#include "support/redis_server.h"
#include "support/servers.h"

namespace dravo::testing {

// One ticker object as the exchange writes it, with `extra` members appended.
inline std::string Item(const std::string& inst_id, const std::string& inst_type,
                        const std::string& last, const std::string& vol, const std::string& ts,
                        const std::string& extra = "") {
  return R"({"instType":")" + inst_type + R"(","instId":")" + inst_id + R"(","last":")" + last +
         R"(","volCcy24h":")" + vol + R"(","ts":")" + ts + "\"" + extra + "}";
}

// A tickers answer whose "data" holds the items as they are.
inline std::string Answer(const std::vector<std::string>& items) {
  std::string data;
  for (const auto& item : items) data += (data.empty() ? "" : ",") + item;
  return R"({"code":"0","msg":"","data":[)" + data + "]}";
}

class TickerServers : public ::testing::Test {
 protected:
  static constexpr const char* kEnvName = "tickerTest";

  void SetUp() override {
    unsetenv("APP_ENV");
    setenv("DRAVO_FluentBitUrl", sink_.address().c_str(), 1);
    core_ = MakeCore(sim_.base_url());
  }
  void TearDown() override {
    unsetenv("APP_ENV");
    unsetenv("DRAVO_FluentBitUrl");
  }

  // A Core whose configuration points at `base_url` with the simulator's
  // credentials, whose client talks to the test's redis-server, and whose
  // queue is served by a shipper from the next run of the loop on.
  std::shared_ptr<Core> MakeCore(const std::string& base_url) {
    const std::string dir = MakeTempDir();
    const auto& o = sim_.options();
    WriteFile(dir + "/c.json", std::string("{\"") + kEnvName + R"(":{"connect":{"restBaseUrl":")" +
                                   base_url + R"("},"credentialReadOnly":{"okAccessKey":")" +
                                   o.api_key + R"(","secretKey":")" + o.secret_key +
                                   R"(","okAccessPassphrase":")" + o.passphrase + "\"}}}");
    setenv("APP_ENV", kEnvName, 1);
    auto cfg = std::make_shared<config::MyConfig>();
    EXPECT_FALSE(cfg->Init({dir + "/c.json"}));
    unsetenv("APP_ENV");
    auto core = std::make_shared<Core>();
    core->Env = kEnvName;
    core->Cfg = cfg;
    core->RedisCli = std::make_shared<redis::Client>(redis_.address(), "", 0);
    core->WriteLogChan = std::make_shared<WriteLogQueue>();
    runtime::Spawn(logship::WriteLogProcess(core));
    return core;
  }

  // Members in this order of ascending score.
  void Watch(const std::vector<std::string>& members) {
    for (std::size_t i = 0; i < members.size(); ++i) {
      redis_.Cli({"ZADD", kWatchList, std::to_string(i + 1), members[i]});
    }
  }

  // The tickers endpoint answers `body` from now on.
  void ServeTickers(const std::string& body) {
    SimFault fault;
    fault.mode = "body";
    fault.path = "/api/v5/market/tickers";
    fault.body = body;
    sim_.AddFault(fault);
  }

  RedisServer redis_;
  SimExchange sim_;
  LogSink sink_;
  std::shared_ptr<Core> core_;
};

}  // namespace dravo::testing
