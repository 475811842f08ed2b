// The Redis client: exactly the commands the system sends, each a task on the
// loop. One client is safe for every task to use at once: ordinary commands
// are pipelined on one shared connection, and each blocking pop waits on a
// connection of its own. Connections are made when a command needs one (AUTH
// and SELECT first), so a client made while the server is down starts working
// as soon as the server is up. Copies of a client share its connections.
// An ordinary command is queued when its method is called, and the task it
// gives back waits for its reply; commands queued one after another before
// any is awaited go out in one write, and their replies still come back to
// each in turn. A command is written out when its method is called, so the
// texts it is given need to live only until the call returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diag/error.h"
#include "redis/address.h"
#include "redis/client_list.h"
#include "redis/result.h"
#include "redis/tls_context.h"
#include "runtime/runtime.h"

namespace dravo::redis {

struct Timeouts {
  // Dialling a new connection and its greeting (AUTH, SELECT) together.
  std::chrono::milliseconds connect = std::chrono::seconds(3);
  // Waiting for the reply of one ordinary command. The blocking pop has none.
  std::chrono::milliseconds command = std::chrono::seconds(3);
};

class Pool;

// Where the master is found when sentinels are used.
struct SentinelConfig {
  std::vector<std::string> sentinels;  // host:port
  std::string master;                  // the master group's name
  std::string password;                // AUTH to the sentinels; empty: none
  bool tls = false;                    // the sentinels listen with TLS
};

// Everything a client connects with, read and checked at start
// (config/redis_settings.h).
struct ServerConfig {
  std::string address = std::string(kDefaultAddress);  // host:port; unused with sentinels
  std::string user;                                    // AUTH names it when it is not empty
  std::string password;                                // empty: no AUTH
  int64_t index = 0;                                   // 0: no SELECT
  bool tls = false;                                    // rediss://: TLS to the server
  TlsFiles tls_files;  // what TLS (to the server or the sentinels) trusts and shows
  std::optional<SentinelConfig> sentinel;
};

// An end of a list, for the commands that move elements between lists.
enum class End { kLeft, kRight };

class Client {
 public:
  // `address` is "host:port" (empty: 127.0.0.1:6379) or a URL
  // redis://[user:password@]host[:port][/db], whose password and database take
  // the place of `password` and `index` (server_url.h). An empty password
  // sends no AUTH, an index of 0 no SELECT; with a user, AUTH names it. A URL
  // that does not parse makes every command fail with its error. Nothing
  // connects until the first command. With a `naming`, every connection
  // names itself "dravo|<instance>|<role>" (blocking ones with the role
  // "take").
  Client(std::string address, std::string password, int64_t index, Timeouts timeouts = {},
         Naming naming = {});
  // A client of a checked configuration. A TLS file that cannot be used
  // makes every command fail with its error.
  explicit Client(ServerConfig config, Timeouts timeouts = {}, Naming naming = {});
  // A client whose every command fails with `why`: what a Core holds when
  // its settings could not be read.
  explicit Client(Error why);

  // The server address the client connects to, host:port, without a user or
  // password: the form to show. With sentinels, "sentinel master " and the
  // master group's name.
  const std::string& address() const { return address_; }
  // The database the client selects.
  int64_t index() const { return index_; }

  // PING: the status text ("PONG").
  Task<Result<std::string>> Ping() const;
  // ZRANGE key start stop: the members in ascending score order.
  Task<Result<std::vector<std::string>>> ZRange(std::string_view key, int64_t start,
                                                int64_t stop) const;
  // LPUSH key value.
  Task<Err> LPush(std::string_view key, std::string_view value) const;
  // BLMOVE source destination from to timeout: moves one element atomically
  // and gives it; none when the time-out passed first. It waits on a
  // connection of its own, and a time-out of 0 waits without limit: no
  // time-out of the client cuts it short.
  // When the waiting task is cancelled, that connection is closed, so the
  // server cannot move an element for a waiter that is gone. An element
  // longer than `max_element_bytes` is refused at its header, unread: the
  // move fails with a protocol error, and the element stays where it was
  // moved to.
  Task<Result<std::optional<std::string>>> BLMove(std::string_view source,
                                                  std::string_view destination, End from, End to,
                                                  int64_t timeout_seconds,
                                                  uint64_t max_element_bytes) const;
  // After a blocking command failed on our side: ends the server's client of
  // every dropped blocking connection that is checked to be ours on the
  // server's current run, so that no element is moved for it (see
  // Pool::EndLostBlockingClients).
  Task<Err> EndLostBlockingClients() const;
  // Ends every connection of `instance` on the server, found by its name:
  // how many there were.
  Task<Result<int64_t>> EndClientsOf(std::string instance) const;
  // How many connections of `instance` the server has.
  Task<Result<int64_t>> CountClientsOf(std::string instance) const;
  // LRANGE key start stop with 0 <= start <= stop: the elements from head to
  // tail. An element longer than `max_element_bytes` is a protocol error.
  Task<Result<std::vector<std::string>>> LRange(std::string_view key, int64_t start, int64_t stop,
                                                uint64_t max_element_bytes) const;
  // LREM key count element: the number of elements removed.
  Task<Result<int64_t>> LRem(std::string_view key, int64_t count, std::string_view element) const;
  // SET key value [EX ex_seconds]; an ex of 0 sends no EX.
  Task<Err> Set(std::string_view key, std::string_view value, int64_t ex_seconds) const;
  // GETSET key value: the old value; an absent key gives the empty text.
  Task<Result<std::string>> GetSet(std::string_view key, std::string_view value) const;
  // EXPIRE key seconds.
  Task<Err> Expire(std::string_view key, int64_t seconds) const;
  // ZADD key score member: the number of members added. The score is sent in
  // plain decimal (1700000000000, never 1.7e+12).
  Task<Result<int64_t>> ZAdd(std::string_view key, double score, std::string_view member) const;
  // PUBLISH channel message.
  Task<Err> Publish(std::string_view channel, std::string_view message) const;
  // LLEN key: the length of the list (0 when it does not exist).
  Task<Result<int64_t>> LLen(std::string_view key) const;

  // SET key value NX PX ttl: true when the key was set, false when it existed.
  Task<Result<bool>> SetIfAbsent(std::string_view key, std::string_view value,
                                 std::chrono::milliseconds ttl) const;
  // EVAL script with its keys and arguments, for scripts that answer an integer.
  Task<Result<int64_t>> EvalInteger(std::string_view script, const std::vector<std::string>& keys,
                                    const std::vector<std::string>& args) const;
  // The same for scripts that answer a flat array of at most `max_elements`
  // integers.
  Task<Result<std::vector<int64_t>>> EvalIntegers(std::string_view script,
                                                  const std::vector<std::string>& keys,
                                                  const std::vector<std::string>& args,
                                                  uint64_t max_elements) const;
  // SMEMBERS key, in the server's order.
  Task<Result<std::vector<std::string>>> SMembers(std::string_view key) const;

 private:
  std::string address_;
  int64_t index_ = 0;
  std::shared_ptr<Pool> pool_;
};

}  // namespace dravo::redis
