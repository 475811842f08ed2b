// The connections of one client: one shared connection that every ordinary
// command is pipelined on, and the connections of the blocking pops, each
// used by one pop at a time and kept for the next pop. A connection that
// failed is replaced by a new one when the next command needs it, so the
// client reconnects on demand. With sentinels, a failed connection makes the
// next one ask them for the master again, and when the master moves every
// connection to the old one is closed.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "redis/connection.h"

namespace dravo::redis {

class Pool {
 public:
  // With `unusable` set, every command fails with it and nothing is dialled.
  Pool(ConnectionSettings settings, std::chrono::milliseconds command_timeout,
       Err unusable = std::nullopt);
  ~Pool();  // closes every connection
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Queues an ordinary command on the shared connection now and returns the
  // wait for its reply, limited by the command time-out. Commands queued one
  // after another without waiting in between travel in one write.
  static Task<Parsed> Send(const std::shared_ptr<Pool>& pool, const std::vector<std::string>& args);
  // Sends a blocking command on a connection of its own, without a time-out
  // of the client: it waits for as long as the server lets it.
  static Task<Parsed> SendBlocking(std::shared_ptr<Pool> pool, std::vector<std::string> args);
  // A blocking connection that failed on our side (keepalive, a dead path)
  // may still be a waiting client to the server, which would hand it the next
  // element for nobody. Ends every such client with CLIENT KILL ID; an error
  // reply (already gone, or not allowed) counts as done, a failed command is
  // returned and the rest are tried again next time.
  static Task<Err> EndLostBlockingClients(std::shared_ptr<Pool> pool);

  // The master is at `address` now: connections elsewhere are closed (their
  // commands fail and the next ones dial the new master), and the ids of lost
  // blocking clients, which the old server gave, are let go.
  void MasterMoved(const std::string& address);
  // `connection` got a READONLY reply: it is on a replica (a demoted master),
  // so it is closed and, with sentinels, the master is asked again.
  void OnReplica(const std::shared_ptr<Connection>& connection);

 private:
  std::shared_ptr<Connection> Shared();
  void Replaced(const Connection& broken);
  std::shared_ptr<Connection> IdleBlocking();
  void DropBrokenBlocking();

  ConnectionSettings settings_;
  std::chrono::milliseconds command_timeout_;
  Err unusable_;
  std::shared_ptr<Connection> shared_;
  std::vector<std::shared_ptr<Connection>> blocking_;
  struct LostClient {
    std::string address;  // of the server that gave the id
    int64_t id = 0;
  };
  std::vector<LostClient> lost_blocking_clients_;  // dropped blocking connections
};

}  // namespace dravo::redis
