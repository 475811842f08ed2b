// The connections of one client: one shared connection that every ordinary
// command is pipelined on, and the connections of the blocking pops, each
// used by one pop at a time and kept for the next pop. A connection that
// failed is replaced by a new one when the next command needs it, so the
// client reconnects on demand. With sentinels, a failed connection makes the
// next one ask them for the master again, and when the master moves every
// connection to the old one is closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "redis/client_list.h"
#include "redis/connection.h"

namespace dravo::redis {

class Pool {
 public:
  // With `unusable` set, every command fails with it and nothing is dialled.
  // `naming` names every connection on the server (empty instance: none is
  // named).
  Pool(ConnectionSettings settings, std::chrono::milliseconds command_timeout, Naming naming,
       Err unusable = std::nullopt);
  ~Pool();  // closes every connection
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An ordinary command queued on the shared connection: the wait for its
  // reply, and what its answer is counted against. The waiter settles the
  // answer as it takes it, so that no frame of its own stands between them.
  struct Queued {
    Task<Parsed> reply;
    std::string name;  // the command's, which its failures are counted by
    std::weak_ptr<Pool> pool;
    std::weak_ptr<Connection> connection;
    bool counted = true;  // false for a command refused before it was queued
    // Counts a failure or an error reply against the name and the server's
    // availability, and moves off a replica that answered READONLY.
    void Settle(const Parsed& answer) const;
  };
  // Queues an ordinary command on the shared connection now; its reply is
  // limited by the command time-out. Commands queued one after another
  // without waiting in between travel in one write. A reply that breaks
  // `shape` ends the connection with a protocol error. `command` is the wire
  // form (CommandWriter), `name` its first argument.
  static Queued Send(const std::shared_ptr<Pool>& pool, std::string_view name, std::string command,
                     const ReplyShape& shape);
  // Sends a blocking command on a connection of its own, without a time-out
  // of the client: it waits for as long as the server lets it. Once its
  // reply has begun, it must be whole within the command time-out.
  static Task<Parsed> SendBlocking(std::shared_ptr<Pool> pool, std::string name,
                                   std::string command, ReplyShape shape);
  // A blocking connection that failed on our side (keepalive, a dead path)
  // may still be a waiting client to the server, which would hand it the next
  // element for nobody. Ends every such client with CLIENT KILL ID, but only
  // one checked, on the same connection and so the same server run, to be
  // ours: the server's run_id is the one its greeting saw, and CLIENT LIST ID
  // shows its name. Ids of an earlier run are dropped unsent (that run's
  // clients are gone, and its ids name others' now). A failed command is
  // returned and the rest are tried again next time.
  static Task<Err> EndLostBlockingClients(std::shared_ptr<Pool> pool);
  // Ends every connection named for `instance` (CLIENT LIST, then CLIENT KILL
  // ID on the same connection) and gives how many there were.
  static Task<Result<int64_t>> EndClientsOf(std::shared_ptr<Pool> pool, std::string instance);
  // How many connections named for `instance` the server has.
  static Task<Result<int64_t>> CountClientsOf(std::shared_ptr<Pool> pool, std::string instance);

  // The master is at `address` now: connections elsewhere are closed (their
  // commands fail and the next ones dial the new master), and the ids of lost
  // blocking clients, which the old server gave, are let go.
  void MasterMoved(const std::string& address);
  // `connection` got a READONLY reply: it is on a replica (a demoted master),
  // so it is closed and, with sentinels, the master is asked again.
  void OnReplica(const std::shared_ptr<Connection>& connection);

 private:
  struct LostClient {
    int64_t id = 0;
    std::string run;   // the server's run_id when the id was learned
    std::string name;  // the name the connection gave itself
  };

  std::shared_ptr<Connection> Shared();
  void Replaced(const Connection& broken);
  std::shared_ptr<Connection> IdleBlocking();
  // A connection of its own for checks and kills that must reach the server
  // run they were checked on: it is never dialled again.
  std::shared_ptr<Connection> Pinned() const;
  void DropBrokenBlocking();
  static Task<Result<std::vector<ClientEntry>>> ListClients(std::shared_ptr<Connection> pinned,
                                                            std::chrono::milliseconds timeout,
                                                            std::string instance);

  ConnectionSettings settings_;
  std::chrono::milliseconds command_timeout_;
  Naming naming_;
  Err unusable_;
  std::shared_ptr<Connection> shared_;
  std::vector<std::shared_ptr<Connection>> blocking_;
  std::vector<LostClient> lost_blocking_clients_;  // of dropped blocking connections
};

}  // namespace dravo::redis
