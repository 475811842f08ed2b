// A real redis-server for tests: started on a free loopback port in a
// temporary folder without persistence, stopped by its pid, and restartable
// on the same port; plus a blocking one-command helper for assertions. It may
// listen with TLS only, run as a replica, or run as a sentinel.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace dravo::testing {

// A TLS-only server: its certificate, and the CA its clients' certificates must chain to.
struct RedisTls {
  std::string cert_file, key_file, ca_file;
  bool require_client_cert = false;  // tls-auth-clients yes
  // What Cli shows the server: a client certificate when it asks for one.
  std::string cli_cert_file, cli_key_file;
  std::string cli_ca_file;  // what Cli trusts; empty: ca_file
};

struct RedisServerOptions {
  std::string password;         // requirepass (and masterauth for a replica)
  std::optional<RedisTls> tls;  // also used to reach the master of a replica or sentinel
  int replica_of = 0;           // a replica of 127.0.0.1:<port>
  // A sentinel monitoring 127.0.0.1:<sentinel_of> as group `sentinel_master`, quorum 2.
  int sentinel_of = 0;
  std::string sentinel_master = "mymaster";
  std::string sentinel_password;  // the sentinel's own requirepass
  std::chrono::milliseconds down_after{1500};
  std::chrono::milliseconds failover_timeout{3000};
};

class RedisServer {
 public:
  explicit RedisServer(RedisServerOptions options);
  // Starts the server and waits until it answers; `password` sets requirepass.
  explicit RedisServer(std::string password = "");
  // The same, listening on `host` and started through `launcher` (a command
  // that runs the rest of its arguments, such as "ip netns exec NAME").
  RedisServer(std::string password, std::string host, std::vector<std::string> launcher);
  // Durable: every write is in the append-only file before it is answered
  // (appendfsync always), and Start after Stop finds the data again.
  static std::unique_ptr<RedisServer> Durable();
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int port() const { return port_; }
  std::string address() const { return host_ + ":" + std::to_string(port_); }

  // Kills the server and waits until it is gone; its connections drop.
  void Stop();
  // Starts it again on the same port and waits until it answers: with empty
  // data, or with what a SAVE before the Stop wrote (keys whose time to live
  // ran out meanwhile are gone); a durable server finds all its data again.
  void Start();

  // Runs one command in database `db` over a new blocking connection (with
  // AUTH when a password is set) and returns the reply as text: strings and
  // status as they are, integers in decimal, nil as "(nil)", an error as
  // "(error) " + its message, an array as its items joined by "\n".
  std::string Cli(const std::vector<std::string>& args, int db = 0) const;

 private:
  void LaunchOnAFreePort();
  void Launch();

  std::string CliOverTls(const std::vector<std::string>& args, int db) const;

  RedisServerOptions options_;
  bool durable_ = false;
  std::string password_;
  std::string host_ = "127.0.0.1";
  std::vector<std::string> launcher_;
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace dravo::testing
