// What the fault drills share: the running dravo with its three outside services, readings
// of the process from /proc (CPU time, resident memory), line counts of its output, and a
// Redis subscriber on every channel that records where messages went.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/dravo_process.h"
#include "support/redis_server.h"
#include "support/servers.h"

namespace dravo::testing {

// User plus system CPU time the process has used so far, from /proc/<pid>/stat.
std::chrono::milliseconds CpuTime(pid_t pid);
// A memory figure of /proc/<pid>/status in KiB, such as "RssAnon" or "VmHWM"; 0 when
// unknown.
std::int64_t StatusKib(pid_t pid, const std::string& field);
// Resident memory of the process in KiB (VmRSS of /proc/<pid>/status); 0 when unknown.
std::int64_t RssKib(pid_t pid);

std::vector<std::string> Lines(const std::string& text);
// How many times `needle` stands in `text`, overlapping ones counted.
int Occurrences(const std::string& text, const std::string& needle);
// Lines of `text` that begin with `prefix`.
int CountLinesStartingWith(const std::string& text, const std::string& prefix);

// Every key of database 0, byte for byte (keys may hold line breaks and NUL).
std::vector<std::string> RedisKeys(const RedisServer& server);

// redis-cli PSUBSCRIBE "*": every message published on the server, whatever the channel.
class ChannelRecorder {
 public:
  explicit ChannelRecorder(const RedisServer& server);
  // The channel of each message received so far, in order.
  std::vector<std::string> Channels() const;

 private:
  std::string path_;
  std::unique_ptr<ChildProcess> process_;
};

// The outside services on loopback and the settings that point dravo at them. The watch
// list holds BTC-USDT, ETH-USDT, SOL-USDT and BTC-USDC; storage is switched on.
class DrillWorld {
 public:
  // `collector` is the DRAVO_FluentBitUrl value; empty: the world's own log-sink.
  // `sim_args` are further sim-exchange options, such as {"--rate-limits"}; `sim_env`
  // further "K=V" entries for its environment.
  // `durable_redis`: Redis keeps every write across its restarts (RedisServer::Durable).
  explicit DrillWorld(std::string collector = "", std::vector<std::string> sim_args = {},
                      std::vector<std::string> sim_env = {}, bool durable_redis = false);

  RedisServer& redis() { return *redis_; }
  SimExchange& sim() { return *sim_; }
  LogSink& sink() { return *sink_; }

  DravoSettings Settings() const;
  // Starts dravo and waits until it has asked for the server time and started its workers.
  // `extra_env` entries ("K=V") are added to the settings.
  std::unique_ptr<DravoProcess> StartDravo(const std::vector<std::string>& extra_env = {}) const;

  // Stops sim-exchange (its connections close, later ones are refused) and starts it again
  // on the same port, with no faults.
  void StopExchange();
  void StartExchange();

  void FillWatchList();
  // LPUSHes the given queue elements onto "restQueue" in one command.
  void Push(const std::vector<std::string>& elements);

 private:
  std::string collector_;
  SimExchangeOptions sim_options_;
  std::unique_ptr<RedisServer> redis_;
  std::unique_ptr<SimExchange> sim_;
  int sim_port_ = 0;
  std::unique_ptr<LogSink> sink_;
};

// {"InstId":inst,"Bar":bar,"Limit":limit}: a request another program could push.
std::string Request(const std::string& inst_id, const std::string& bar, const std::string& limit);

}  // namespace dravo::testing
