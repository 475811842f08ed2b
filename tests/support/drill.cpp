/*
 * Provides measurements and parsers for drills, and a DrillWorld that joins a Redis server, a
 * simulated exchange and a log collector. DrillWorld starts these first, and Settings then turns
 * their addresses and credentials into dravo's configuration. StartDravo returns only after the
 * startup lines have appeared. The exchange can be stopped and started again on the same port
 * while dravo runs.
 */
#include "support/drill.h"

#include <hiredis/hiredis.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace dravo::testing {

using namespace std::chrono_literals;

std::chrono::milliseconds CpuTime(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name may hold spaces: the fields are counted from its closing parenthesis,
  // after which come state (field 3) ... utime (14) and stime (15).
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::chrono::milliseconds(0);
  std::istringstream fields(stat.substr(close + 1));
  // f[0] is field 3, so field n is at f[n - 3]: utime at f[11] and stime at f[12], which is why 13
  // entries are needed.
  std::vector<std::string> f;
  for (std::string field; fields >> field;) f.push_back(field);
  if (f.size() < 13) return std::chrono::milliseconds(0);
  const long ticks = std::stol(f[11]) + std::stol(f[12]);
  // Multiplying first keeps the fractions of a second: 257 ticks at 100 per second give 2570 ms.
  return std::chrono::milliseconds(ticks * 1000 / sysconf(_SC_CLK_TCK));
}

// For "VmRSS:   5120 kB" stoll skips the blanks and stops at the unit, giving 5120. The colon in
// the key keeps "Cpus_allowed" from matching "Cpus_allowed_list". A process that is gone, or a
// field that is absent, gives 0.
std::int64_t StatusKib(pid_t pid, const std::string& field) {
  const std::string key = field + ":";
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(key.size()));
  }
  return 0;
}

std::int64_t RssKib(pid_t pid) { return StatusKib(pid, "VmRSS"); }

int Occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  // The search resumes one character further on, so overlapping matches count: "aa" occurs three
  // times in "aaaa".
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

// Blank lines are kept but a final newline adds none: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

int CountLinesStartingWith(const std::string& text, const std::string& prefix) {
  int n = 0;
  for (const std::string& line : Lines(text)) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

std::vector<std::string> RedisKeys(const RedisServer& server) {
  redisContext* c = redisConnect("127.0.0.1", server.port());
  // hiredis reports a failed connection through err on a context that still has to be freed; a
  // null context means it could not be allocated.
  if (c == nullptr || c->err) {
    if (c != nullptr) redisFree(c);
    throw std::runtime_error("cannot connect to redis-server");
  }
  auto* reply = static_cast<redisReply*>(redisCommand(c, "KEYS *"));
  std::vector<std::string> keys;
  if (reply != nullptr && reply->type == REDIS_REPLY_ARRAY) {
    for (std::size_t i = 0; i < reply->elements; ++i) {
      // The explicit length keeps keys that contain zero bytes whole.
      keys.emplace_back(reply->element[i]->str, reply->element[i]->len);
    }
  }
  if (reply != nullptr) freeReplyObject(reply);
  redisFree(c);
  return keys;
}

ChannelRecorder::ChannelRecorder(const RedisServer& server)
    : path_(MakeTempDir() + "/messages.csv") {
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/redis-cli", "-p", std::to_string(server.port()), "--csv",
                               "PSUBSCRIBE", "*"},
      std::vector<std::string>{}, path_);
  // Redis does not store published messages for later subscribers, so the constructor returns only
  // once the subscription is confirmed. Anything published after that is recorded.
  if (!WaitFor([&] { return ReadFile(path_).find("psubscribe") != std::string::npos; }, 5s)) {
    throw std::runtime_error("redis-cli did not subscribe");
  }
}

std::vector<std::string> ChannelRecorder::Channels() const {
  // "pmessage","*","<channel>","<message>": redis-cli escapes quotes and control bytes, so
  // every message is one line and the channel is the third quoted field.
  const std::string prefix = R"("pmessage","*",")";
  std::vector<std::string> channels;
  for (const std::string& line : Lines(ReadFile(path_))) {
    // Skips the subscription confirmation, which is in the same file.
    if (line.rfind(prefix, 0) != 0) continue;
    const std::size_t start = prefix.size();
    // A backslash skips the byte after it, so an escaped quote does not end the name. The name is
    // returned still escaped.
    std::size_t end = start;
    while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
    channels.push_back(line.substr(start, end - start));
  }
  return channels;
}

DrillWorld::DrillWorld(std::string collector, std::vector<std::string> sim_args,
                       std::vector<std::string> sim_env, bool durable_redis)
    : collector_(std::move(collector)),
      sim_options_(
          SimExchangeOptions{.extra_args = std::move(sim_args), .env = std::move(sim_env)}),
      sim_(std::make_unique<SimExchange>(sim_options_)),
      sim_port_(sim_->port()) {
  redis_ = durable_redis ? RedisServer::Durable() : std::make_unique<RedisServer>();
  // A caller that passes its own collector address gets no LogSink, so sink_ stays null.
  if (collector_.empty()) {
    sink_ = std::make_unique<LogSink>();
    collector_ = sink_->address();
  }
  FillWatchList();
}

// Reads from sim_, so the exchange must be running: call neither this nor StartDravo between
// StopExchange and StartExchange.
DravoSettings DrillWorld::Settings() const {
  DravoSettings s;
  s.redis_address = redis_->address();
  s.rest_base_url = sim_->base_url();
  s.api_key = sim_->options().api_key;
  s.secret_key = sim_->options().secret_key;
  s.passphrase = sim_->options().passphrase;
  s.extra_env = {"DRAVO_FluentBitUrl=" + collector_, "DRAVO_SAVECANDLE=true"};
  return s;
}

std::unique_ptr<DravoProcess> DrillWorld::StartDravo(
    const std::vector<std::string>& extra_env) const {
  DravoSettings settings = Settings();
  // Appended after the defaults, so a caller can override DRAVO_SAVECANDLE, for example.
  settings.extra_env.insert(settings.extra_env.end(), extra_env.begin(), extra_env.end());
  auto dravo = std::make_unique<DravoProcess>(std::move(settings));
  // Both texts must appear, within 10 and then 5 seconds. The newline in the second makes sure
  // that the line was written to its end.
  if (!dravo->WaitForOutput("serverSystem time:", 10s) ||
      !dravo->WaitForOutput("LoopRestTicker\n", 5s)) {
    throw std::runtime_error("dravo did not start:\n" + dravo->Stdout() + dravo->Stderr());
  }
  return dravo;
}

void DrillWorld::StopExchange() { sim_.reset(); }

void DrillWorld::StartExchange() {
  // Works on a copy, so repeated restarts do not pile up --listen arguments in sim_options_.
  SimExchangeOptions options = sim_options_;
  // The last --listen wins: the same address as before, so dravo's base URL still holds.
  options.extra_args.insert(options.extra_args.end(),
                            {"--listen", "127.0.0.1:" + std::to_string(sim_port_)});
  sim_ = std::make_unique<SimExchange>(options);
}

void DrillWorld::FillWatchList() {
  // ZADD takes pairs of score and member, so BTC-USDT ranks first with 1 and BTC-USDC last with 4.
  redis_->Cli({"ZADD", "tickersList|sortedSet", "1", "BTC-USDT", "2", "ETH-USDT", "3", "SOL-USDT",
               "4", "BTC-USDC"});
}

// LPUSH puts each element at the head in turn: pushing a, b leaves b in front of a.
void DrillWorld::Push(const std::vector<std::string>& elements) {
  std::vector<std::string> args = {"LPUSH", "restQueue"};
  args.insert(args.end(), elements.begin(), elements.end());
  const std::string reply = redis_->Cli(args);
  // The answer is the list's new length; "(error) ..." or "(connection error) ..." otherwise.
  if (reply.rfind("(", 0) == 0) throw std::runtime_error("LPUSH failed: " + reply);
}

// The limit is sent as a JSON string, not a number:
// {"InstId":"BTC-USDT","Bar":"1m","Limit":"100"}.
std::string Request(const std::string& inst_id, const std::string& bar, const std::string& limit) {
  boost::json::object o;
  o["InstId"] = inst_id;
  o["Bar"] = bar;
  o["Limit"] = limit;
  return boost::json::serialize(o);
}

}  // namespace dravo::testing
