// One connection to the Redis server on the loop, over plain TCP or TLS
// (transport.h). It dials and greets the server (AUTH when a password is set,
// SELECT when the index is not 0, CLIENT SETNAME when it has a name, ROLE when
// the master is found through sentinels, which must answer that it is the
// master), then pipelines the commands given to it and completes them, in
// order, as their replies arrive. Each reply is judged against the shape its
// command may answer before it is read (protocol.h). When the socket fails,
// every waiting command completes with
// the error and the connection is done; whoever holds it opens a new one.
// TCP keepalive and a bound on unacknowledged writes end a connection whose
// server vanished without closing (dead_peer.h).
//
// A command that times out ends the connection the same way: a server that
// does not answer one command in time is as good as gone for the commands
// behind it, and a new connection finds out whether it is still there. The
// server may still carry out the timed-out command.
//
// Once greeted, a connection always has a read queued on its
// socket, even with no command out, so that a server closing it is noticed
// at once; each wake-up reads what has come and completes every whole reply.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "redis/protocol.h"
#include "redis/transport.h"
#include "runtime/handler_end.h"
#include "runtime/runtime.h"
#include "runtime/stop.h"

namespace dravo::redis {

class MasterLocator;

// The group of the connections' own tasks (each one's reader and its writes)
// and of the sentinels' watches, so that none is detached: a client's pool
// closes its connections, which ends their tasks, and the process ends the
// group before it exits.
runtime::StopGroup& ConnectionTasks();
// For the end of the process, once no client is used any more: stops those
// tasks (a connection still open fails its waiting commands as closed) and
// waits for them until `deadline`; true when none is left. No connection can
// be used afterwards.
Task<bool> EndConnectionTasks(std::chrono::steady_clock::time_point deadline);

struct ConnectionSettings {
  std::string address;  // host:port; unused when `master` is set
  std::string password;
  int64_t index = 0;
  std::chrono::milliseconds connect_timeout{0};  // dial and greeting together
  std::string user;                              // AUTH names it when it is not empty
  bool learn_client_id = false;                  // the greeting asks for CLIENT ID and the run_id
  // Once a reply has begun to arrive, it must be whole within this, even for
  // a command without a time-out of its own (a blocking move's wait for its
  // first byte has none); 0: no bound.
  std::chrono::milliseconds reply_timeout{0};
  // CLIENT SETNAME in the greeting when not empty, so that the server's list
  // of clients tells which are whose.
  std::string client_name;
  std::shared_ptr<asio::ssl::context> tls;  // TLS made from it; null: plain TCP
  // Where the address comes from when it is set: the master the sentinels
  // name, checked with ROLE.
  std::shared_ptr<MasterLocator> master;
};

class Connection final : public std::enable_shared_from_this<Connection>, runtime::HandlerEndWork {
 public:
  // Starts dialling at once; commands given meanwhile wait for the greeting.
  static std::shared_ptr<Connection> Open(ConnectionSettings settings);
  explicit Connection(ConnectionSettings settings);  // use Open
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Queues one encoded command now and returns the wait for its reply, which
  // is cut short after `timeout` (plus the connect time-out while the
  // connection is not yet greeted); without a time-out it waits as long as the
  // connection lives, and a cancelled wait closes the connection. A reply
  // that breaks `shape` is a protocol error that ends the connection.
  Task<Parsed> Call(std::string encoded, const ReplyShape& shape,
                    std::optional<std::chrono::milliseconds> timeout);

  bool broken() const { return failure_.has_value(); }
  bool idle() const { return waiting_.empty(); }
  // The server's address, host:port: the configured one, or the master's
  // once the sentinels named it (empty until then).
  const std::string& address() const { return address_; }
  // The server's id of this connection, once greeted with learn_client_id.
  std::optional<int64_t> client_id() const { return client_id_; }
  // The server's run_id seen in that greeting: ids are numbered per run.
  const std::string& server_run() const { return server_run_; }
  const std::string& client_name() const { return settings_.client_name; }
  // Ends the connection; commands still waiting complete with `why`.
  void Close(Error why = Error{"redis: client closed"});

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::time_point kNoDeadline = Clock::time_point::max();
  using Wake = asio::any_completion_handler<void()>;

  struct Pending {
    Clock::time_point deadline = kNoDeadline;  // its wait ends the connection then
    bool reply_begun = false;                  // the deadline is the reply time-out
    ReplyShape shape;                          // what its reply may be
    bool done = false;
    Parsed result;
    Wake wake;  // the waiter, while it is suspended
  };
  class CancelWait;

  std::shared_ptr<Pending> Submit(std::string encoded, const ReplyShape& shape,
                                  std::optional<std::chrono::milliseconds> timeout);
  static Task<Parsed> Wait(std::shared_ptr<Connection> self, std::shared_ptr<Pending> pending);
  // Stores the outcome and hands back the waiter to wake, if it already waits.
  static Wake Settle(Pending& pending, Parsed result);

  // `self` keeps the connection alive while these coroutines run.
  Task<void> Run(std::shared_ptr<Connection> self);
  Task<void> Serve();
  void ArmConnectDeadline();
  Task<Err> Dial();
  Task<Err> Greet();
  Err CheckRole(const redisReply& reply) const;
  Task<Parsed> ReadReply();
  void WatchBegunReply();
  Task<void> Receive();
  bool CompleteReplies();
  Err ReadError(const boost::system::error_code& ec) const;
  void WatchDeadline(Clock::time_point deadline);
  void DeadlinePassed();
  Error TimeoutError() const;
  void Flush();
  // The outbox's write, once the handler that queued commands has returned.
  void AtHandlerEnd() override;
  Task<void> WriteOut(std::shared_ptr<Connection> self);
  void Fail(Error error);
  void DropWakes();

  ConnectionSettings settings_;
  std::string address_;
  Transport transport_;
  asio::steady_timer connect_deadline_;
  asio::steady_timer command_deadline_;              // the earliest deadline of a waiting command
  std::optional<Clock::time_point> deadline_armed_;  // what command_deadline_ waits for
  bool connect_timed_out_ = false;
  bool ready_ = false;  // greeted: commands may be written
  Err failure_;         // set once the connection failed or was closed; then nothing more happens
  bool writing_ = false;
  std::optional<int64_t> client_id_;
  std::string server_run_;
  std::string outbox_;                            // encoded commands not yet written
  std::deque<std::shared_ptr<Pending>> waiting_;  // written or queued, in reply order
  ReplyReader reader_;
  std::vector<char> read_buffer_;
};

}  // namespace dravo::redis
