// Set-up shared by the candle integration tests: a Core initialised against a
// real redis-server and an exchange address, workers that end with the test,
// a redis-cli subscriber for the candle channels, and waits that keep the
// event loop running.
#pragma once

#include <stdlib.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/core.h"
#include "runtime/runtime.h"
#include "support/capture.h"
#include "support/child_process.h"
#include "support/redis_server.h"

namespace dravo::candle::testing {

using namespace std::chrono_literals;
using dravo::testing::ChildProcess;
using dravo::testing::RedisServer;

// Keeps the loop running until `cond` holds or `timeout` passes; says which.
inline bool RunUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 10s) {
  bool held = false;
  runtime::RunUntilDone(
      [](std::function<bool()> cond, std::chrono::milliseconds timeout, bool& held) -> Task<void> {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!(held = cond()) && std::chrono::steady_clock::now() < deadline) {
          co_await runtime::Sleep(5ms);
        }
      }(cond, timeout, held));
  return held;
}

// Keeps the loop running for a while.
inline void RunFor(std::chrono::milliseconds d) {
  RunUntil([] { return false; }, d);
}

// Writes a configuration section for the environment "candleTest" and
// initialises a Core from it, with its Redis client on `redis_address` and
// its exchange at `rest_base_url`. Call it before capturing the output.
inline std::shared_ptr<Core> MakeCore(const std::string& redis_address,
                                      const std::string& rest_base_url) {
  const std::string path = dravo::testing::MakeTempDir() + "/basicConfig.json";
  dravo::testing::WriteFile(path, R"({"candleTest":{"redis":{"url":")" + redis_address +
                                      R"(","password":"","index":0},"connect":{"restBaseUrl":")" +
                                      rest_base_url + R"("}}})");
  setenv("APP_ENV", "candleTest", 1);
  auto core = std::make_shared<Core>();
  dravo::testing::CapturedOutput start_lines;  // not what these tests look at
  runtime::RunUntilDone([](std::shared_ptr<Core> core, std::string path) -> Task<void> {
    std::vector<std::string> paths{path};
    co_await core->Init(paths);
  }(core, path));
  return core;
}

// A worker that never returns by itself (the consumer loop), started on the
// loop and cancelled when this object goes, so that it cannot print into the
// next test of the same program.
class Worker {
 public:
  explicit Worker(Task<void> task) {
    asio::co_spawn(runtime::Loop(), std::move(task),
                   asio::bind_cancellation_slot(
                       signal_->slot(), [done = done_](std::exception_ptr) { *done = true; }));
  }
  ~Worker() {
    // The cancelled wait ends like a failed command; its line is no news.
    dravo::testing::CapturedOutput last_lines;
    signal_->emit(asio::cancellation_type::terminal);
    // A worker that does not end must keep its signal: leave it behind.
    if (!RunUntil([done = done_] { return *done; }, 5s)) signal_.release();
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

 private:
  std::unique_ptr<asio::cancellation_signal> signal_ =
      std::make_unique<asio::cancellation_signal>();
  std::shared_ptr<bool> done_ = std::make_shared<bool>(false);
};

struct Message {
  std::string channel;
  std::string payload;
};

// redis-cli subscribed to some channels, writing what it receives to a file.
class Subscriber {
 public:
  Subscriber(const RedisServer& redis, std::vector<std::string> channels)
      : path_(dravo::testing::MakeTempDir() + "/messages") {
    std::vector<std::string> argv{"/usr/bin/redis-cli",         "-h",       "127.0.0.1", "-p",
                                  std::to_string(redis.port()), "SUBSCRIBE"};
    argv.insert(argv.end(), channels.begin(), channels.end());
    process_ = std::make_unique<ChildProcess>(argv, std::vector<std::string>{}, path_);
    const std::size_t want = channels.size();
    dravo::testing::WaitFor([&] { return Triples("subscribe").size() == want; }, 5s);
  }

  std::vector<Message> Messages() const { return Triples("message"); }

 private:
  // Replies of redis-cli in its raw form: three lines each (kind, channel,
  // payload or count); only whole lines count.
  std::vector<Message> Triples(const std::string& kind) const {
    std::string text = dravo::testing::ReadFile(path_);
    text.erase(text.rfind('\n') + 1);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::vector<Message> out;
    for (std::size_t i = 0; i + 2 < lines.size(); i += 3) {
      if (lines[i] == kind) out.push_back({lines[i + 1], lines[i + 2]});
    }
    return out;
  }

  std::string path_;
  std::unique_ptr<ChildProcess> process_;
};

// How often the server has run a command since it started (INFO
// commandstats), such as "zadd".
inline int64_t CommandCalls(const RedisServer& redis, const std::string& command) {
  const std::string info = redis.Cli({"INFO", "commandstats"});
  const std::string key = "cmdstat_" + command + ":calls=";
  const auto at = info.find(key);
  return at == std::string::npos ? 0 : std::stoll(info.substr(at + key.size()));
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines that start with one of the prefixes, in order.
inline std::vector<std::string> LinesStartingWith(const std::string& text,
                                                  const std::vector<std::string>& prefixes) {
  std::vector<std::string> out;
  for (const std::string& line : Lines(text)) {
    for (const std::string& p : prefixes) {
      if (line.rfind(p, 0) == 0) {
        out.push_back(line);
        break;
      }
    }
  }
  return out;
}

}  // namespace dravo::candle::testing
