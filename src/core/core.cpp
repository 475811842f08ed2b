// Core's initialisation, its Redis client and the watch-list read.
#include "core/core.h"

#include <cstdlib>

#include "config/env_setting.h"
#include "config/instance.h"
#include "config/redis_settings.h"
#include "diag/line.h"
#include "redis/client.h"

namespace dravo {

using config::EnvOrEmpty;

Task<Err> Core::Init(std::vector<std::string> config_paths) {
  Env = EnvOrEmpty("APP_ENV");
  std::string branch = EnvOrEmpty("gitBranchName");
  std::string commit = EnvOrEmpty("gitCommitID");
  diag::Println("当前环境: ", Env);
  diag::Println("gitBranch: ", branch);
  diag::Println("gitCommitID: ", commit);

  auto cfg = std::make_shared<config::MyConfig>();
  Err config_err = cfg->Init(config_paths);
  Cfg = std::move(cfg);

  RedisSettingsErr = config::ReadRedisSettings(*Cfg).second;
  if (RedisSettingsErr) {
    // Nothing is sent to an address that does not read, nor is it shown.
    RedisCli = std::make_shared<redis::Client>(*RedisSettingsErr);
    WriteLogChan = std::make_shared<WriteLogQueue>();
    co_return config_err;
  }
  auto [client, redis_err] = co_await GetRedisCli();
  RedisCli = std::move(client);
  RedisCheck = redis_err;
  WriteLogChan = std::make_shared<WriteLogQueue>();
  if (redis_err) diag::Println("init redis client err: ", *redis_err);
  co_return config_err;
}

std::shared_ptr<redis::Client> Core::MakeRedisClient(std::chrono::milliseconds timeout,
                                                     std::string role) const {
  auto [server, bad] = config::ReadRedisSettings(Cfg ? *Cfg : config::MyConfig{});
  if (bad) return std::make_shared<redis::Client>(*bad);
  redis::Timeouts timeouts;
  if (timeout.count() > 0) timeouts = {timeout, timeout};
  // The start refused a bad instance name already; were it bad here, the
  // connections would merely go unnamed.
  auto [instance, bad_instance] = config::InstanceName();
  redis::Naming naming;
  if (!bad_instance) naming = {std::move(instance), std::move(role)};
  return std::make_shared<redis::Client>(std::move(server), timeouts, std::move(naming));
}

Task<std::pair<std::shared_ptr<redis::Client>, Err>> Core::GetRedisCli() const {
  auto client = MakeRedisClient(std::chrono::milliseconds(0));
  auto pong = co_await client->Ping();
  if (!pong.err && pong.value == "PONG") co_return std::pair{client, Err{}};
  // The password stays out of the line: address, index and the error only.
  diag::Println("redis状态不可用:", client->address(), client->index(), pong.err);
  co_return std::pair{client, pong.err};
}

Task<std::vector<std::string>> Core::GetScoreList(int64_t count) const {
  // ZRANGE includes both ends, so a count of 3 asks for 0 to 2.
  auto members = co_await RedisCli->ZRange(kWatchList, 0, count - 1);
  if (members.err) {
    diag::Println("zrevrange err:", *members.err);
    // A failed read ends as an empty list, so the caller cannot tell it from an empty watch list;
    // only the printed line shows the difference.
    members.value.clear();
  }
  diag::Println("curList: ", members.value);
  co_return members.value;
}

std::string Core::ConfigText(const char* section, const char* key) const {
  // Config stays null until a load succeeds, so after a failed one each lookup gives empty text
  // instead of following a null pointer.
  if (!Cfg || !Cfg->Config) return "";
  return Cfg->Config->Get(section).Get(key).String();
}

}  // namespace dravo
