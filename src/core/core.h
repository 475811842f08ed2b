// Core: the run-time context every worker receives. It is filled once by Init
// and only read afterwards, by any number of tasks: the environment name, the
// configuration, the Redis client and the log hand-off queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "diag/error.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"

namespace dravo {

namespace redis {
class Client;
}
namespace exchange {
struct RESTAPIResult;
struct CandleData;
}  // namespace exchange

// One log record bound for the log collector. Made by a producer for every
// send and never changed afterwards.
struct WriteLog {
  std::string Content;  // the JSON text, posted byte for byte
  std::string Tag;      // the collector's tag, the path of the post
  std::string Id;       // the record's identifier, printed and not sent
};
using WriteLogRef = std::shared_ptr<const WriteLog>;
using WriteLogQueue = runtime::RendezvousQueue<WriteLogRef>;

// The outcome of a candle fetch. Without `err` the fetch succeeded and `data`
// holds the answer's rows. With `err` it failed: `data` is then the last
// answer's envelope when that decoded and was not a busy one (the exchange
// refused the request, or went on failing through every try), else absent.
struct CandleFetch {
  std::shared_ptr<exchange::CandleData> data;
  Err err;
  bool answered = false;  // the last try got the head of an answer
  long status = 0;        // its HTTP status
  std::string code;       // its envelope's code and message, when it decoded
  std::string msg;
  int tries = 0;

  // The exchange answered with an error of its own (a status or a code),
  // rather than no answer or one that could not be read.
  bool RefusedByExchange() const {
    return answered && ((!code.empty() && code != "0") || status < 200 || status >= 300);
  }
};

class Core {
 public:
  std::string Env;
  std::shared_ptr<const config::MyConfig> Cfg;
  std::shared_ptr<redis::Client> RedisCli;
  std::shared_ptr<WriteLogQueue> WriteLogChan;
  Err RedisCheck;  // the error of the start-up PING, if it failed
  // A Redis setting that cannot be used (it names the setting): then no
  // command is sent, and the process should not start.
  Err RedisSettingsErr;

  // Prints the start lines, loads the configuration, makes and checks the Redis
  // client and makes the queue. Returns the configuration's load error, so
  // that the caller can decide to stop; everything else is reported here.
  Task<Err> Init(std::vector<std::string> config_paths = config::kConfigPaths);

  // Makes the Redis client from the configuration (REDIS_URL overrides the
  // address, config/redis_settings.h) and checks it with PING. The client is
  // always returned.
  Task<std::pair<std::shared_ptr<redis::Client>, Err>> GetRedisCli() const;
  // A client of the configured server (REDIS_URL overrides the address),
  // unchecked, for work that needs connections of its own; `timeout` limits
  // both its connecting and each command (0: the client's defaults). Its
  // connections name themselves "dravo|<instance>|<role>" on the server.
  std::shared_ptr<redis::Client> MakeRedisClient(std::chrono::milliseconds timeout,
                                                 std::string role = "core") const;

  // The first `count` members of the watch list in ascending score order.
  Task<std::vector<std::string>> GetScoreList(int64_t count) const;

  // A signed call to the exchange with the configured base address and
  // credentials; the simulated-trading flag is set when Env is "demoEnv".
  Task<std::pair<std::shared_ptr<exchange::RESTAPIResult>, Err>> RestInvoke(
      std::string subUrl, std::string method) const;
  // Asks the exchange for its server time and prints the result record,
  // which it also returns (none when the request could not be made).
  Task<std::shared_ptr<exchange::RESTAPIResult>> ShowSysTime() const;
  // An unsigned GET of a public endpoint, decoded as a candle answer. An
  // answer that may pass (no answer, HTTP 5xx, the exchange busy or briefly
  // failing) is tried again after growing pauses, up to
  // exchange::kFetchTries times; a refusal (another 4xx, another non-zero
  // code) is not (exchange/answer_verdict.h).
  Task<CandleFetch> v5PublicInvoke(std::string subUrl) const;

  // The configuration document's text at section/key; empty when absent.
  std::string ConfigText(const char* section, const char* key) const;
};

using CoreRef = std::shared_ptr<const Core>;

// The name of the watch list.
inline constexpr const char* kWatchList = "tickersList|sortedSet";

}  // namespace dravo
