// A real redis-server for tests: started on a free loopback port in a
// temporary folder without persistence, stopped by its pid, and restartable
// on the same port; plus a blocking one-command helper for assertions.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace dravo::testing {

class RedisServer {
 public:
  // Starts the server and waits until it answers; `password` sets requirepass.
  explicit RedisServer(std::string password = "");
  // The same, listening on `host` and started through `launcher` (a command
  // that runs the rest of its arguments, such as "ip netns exec NAME").
  RedisServer(std::string password, std::string host, std::vector<std::string> launcher);
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int port() const { return port_; }
  std::string address() const { return host_ + ":" + std::to_string(port_); }

  // Kills the server and waits until it is gone; its connections drop.
  void Stop();
  // Starts it again on the same port and waits until it answers: with empty
  // data, or with what a SAVE before the Stop wrote (keys whose time to live
  // ran out meanwhile are gone).
  void Start();

  // Runs one command in database `db` over a new blocking connection (with
  // AUTH when a password is set) and returns the reply as text: strings and
  // status as they are, integers in decimal, nil as "(nil)", an error as
  // "(error) " + its message, an array as its items joined by "\n".
  std::string Cli(const std::vector<std::string>& args, int db = 0) const;

 private:
  void Launch();

  std::string password_;
  std::string host_ = "127.0.0.1";
  std::vector<std::string> launcher_;
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace dravo::testing
