// Choosing the connection a command goes on, and ending the server's clients
// of our own connections.
#include "redis/pool.h"

#include <algorithm>

#include "ops/metrics.h"
#include "redis/availability.h"
#include "redis/sentinel.h"

namespace dravo::redis {

namespace {

bool IsReadOnly(const Parsed& answer) {
  constexpr std::string_view kReadOnly = "READONLY";
  return answer.reply && answer.reply->type == REDIS_REPLY_ERROR &&
         std::string_view(answer.reply->str, answer.reply->len).substr(0, kReadOnly.size()) ==
             kReadOnly;
}

// A failed command and an error reply both count against the command's name;
// a READONLY reply moves the pool off the replica it came from.
void Count(const std::string& name, const Parsed& answer, const std::weak_ptr<Pool>& pool,
           const std::weak_ptr<Connection>& connection) {
  if (answer.err || (answer.reply && answer.reply->type == REDIS_REPLY_ERROR)) {
    ops::RedisCommandFailed(name);
  }
  if (answer.err) {
    NoteFailed(*answer.err);
  } else {
    NoteAnswered();
  }
  if (IsReadOnly(answer)) {
    auto on = connection.lock();
    if (auto owner = pool.lock(); owner && on) owner->OnReplica(on);
  }
}

// `call` is the command already queued on `connection`.
Task<Parsed> Counted(std::string name, Task<Parsed> call, std::weak_ptr<Pool> pool,
                     std::weak_ptr<Connection> connection) {
  Parsed answer = co_await std::move(call);
  Count(name, answer, pool, connection);
  co_return answer;
}

Task<Parsed> Refused(Error error) { co_return Parsed{nullptr, std::move(error)}; }

// A server lists a few hundred bytes per client: this holds tens of thousands.
constexpr uint64_t kMaxClientListBytes = 16 << 20;
constexpr uint64_t kMaxClientInfoBytes = 64 * 1024;

// The reply of a command on a pinned connection: its error, an error reply,
// or the reply.
Task<Result<Reply>> Ask(std::shared_ptr<Connection> pinned, std::vector<std::string> args,
                        ReplyShape shape, std::chrono::milliseconds timeout) {
  Parsed answer = co_await Counted(args[0] + " " + args[1],
                                   pinned->Call(EncodeCommand(args), shape, timeout), {}, {});
  if (answer.err) co_return Result<Reply>{nullptr, std::move(answer.err)};
  if (Err refused = DecodeError(*answer.reply)) co_return Result<Reply>{nullptr, refused};
  co_return Result<Reply>{std::move(answer.reply), std::nullopt};
}

std::string_view BulkText(const Reply& reply) {
  if (!reply || reply->type != REDIS_REPLY_STRING) return {};
  return {reply->str, reply->len};
}

}  // namespace

Pool::Pool(ConnectionSettings settings, std::chrono::milliseconds command_timeout, Naming naming,
           Err unusable)
    : settings_(std::move(settings)),
      command_timeout_(command_timeout),
      naming_(std::move(naming)),
      unusable_(std::move(unusable)) {
  settings_.reply_timeout = command_timeout_;
  settings_.client_name = ConnectionName(naming_.instance, naming_.role);
}

Pool::~Pool() {
  if (shared_) shared_->Close();
  for (auto& connection : blocking_) connection->Close();
}

void Pool::Queued::Settle(const Parsed& answer) const {
  if (counted) Count(name, answer, pool, connection);
}

Pool::Queued Pool::Send(const std::shared_ptr<Pool>& pool, std::string_view name,
                        std::string command, const ReplyShape& shape) {
  if (pool->unusable_) return Queued{Refused(*pool->unusable_), {}, {}, {}, false};
  // The command takes its place in the order now.
  auto connection = pool->Shared();
  return Queued{connection->Call(std::move(command), shape, pool->command_timeout_),
                std::string(name), pool, connection, true};
}

Task<Parsed> Pool::SendBlocking(std::shared_ptr<Pool> pool, std::string name, std::string command,
                                ReplyShape shape) {
  if (pool->unusable_) co_return Parsed{nullptr, pool->unusable_};
  auto connection = pool->IdleBlocking();
  co_return co_await Counted(
      std::move(name), connection->Call(std::move(command), shape, std::nullopt), pool, connection);
}

std::shared_ptr<Connection> Pool::Shared() {
  if (!shared_ || shared_->broken()) {
    if (shared_) Replaced(*shared_);
    shared_ = Connection::Open(settings_);
  }
  return shared_;
}

std::shared_ptr<Connection> Pool::Pinned() const {
  ConnectionSettings pinned = settings_;
  pinned.learn_client_id = true;  // its greeting tells the server's run
  pinned.client_name = ConnectionName(naming_.instance, kCheckRole);
  return Connection::Open(std::move(pinned));
}

void Pool::Replaced(const Connection& broken) {
  // The lost connection may be the first sign of a fail-over.
  if (settings_.master) settings_.master->Forget(broken.address());
}

void Pool::MasterMoved(const std::string& address) {
  const Error moved{"redis: the master moved to " + address};
  // A connection still waiting for the sentinels' answer has no address yet
  // and gets the new one.
  auto elsewhere = [&](const auto& connection) {
    return !connection->address().empty() && connection->address() != address;
  };
  if (shared_ && elsewhere(shared_)) shared_->Close(moved);
  for (auto& connection : blocking_) {
    if (elsewhere(connection)) connection->Close(moved);
  }
  std::erase_if(blocking_, [](const auto& connection) { return connection->broken(); });
  lost_blocking_clients_.clear();
}

void Pool::OnReplica(const std::shared_ptr<Connection>& connection) {
  if (!settings_.master) return;
  settings_.master->Forget(connection->address());
  connection->Close(Error{"redis: " + connection->address() + " is a replica now"});
}

void Pool::DropBrokenBlocking() {
  std::erase_if(blocking_, [this](const auto& connection) {
    if (!connection->broken()) return false;
    Replaced(*connection);
    // A connection whose greeting did not finish never blocked on the server.
    if (auto id = connection->client_id(); id && !connection->server_run().empty()) {
      lost_blocking_clients_.push_back({*id, connection->server_run(), connection->client_name()});
    }
    return true;
  });
}

std::shared_ptr<Connection> Pool::IdleBlocking() {
  DropBrokenBlocking();
  for (auto& connection : blocking_) {
    if (connection->idle()) return connection;
  }
  ConnectionSettings blocking = settings_;
  blocking.learn_client_id = true;
  blocking.client_name = ConnectionName(naming_.instance, kTakeRole);
  blocking_.push_back(Connection::Open(std::move(blocking)));
  return blocking_.back();
}

Task<Err> Pool::EndLostBlockingClients(std::shared_ptr<Pool> pool) {
  if (pool->unusable_) co_return pool->unusable_;
  pool->DropBrokenBlocking();
  if (pool->lost_blocking_clients_.empty()) co_return std::nullopt;
  // Everything below goes on this one connection: should the server restart
  // meanwhile, the connection dies with it and no id checked on the old run
  // can reach the new one.
  auto pinned = pool->Pinned();
  std::vector<std::string> whoami{"CLIENT", "ID"};
  auto ping = co_await Ask(pinned, std::move(whoami), IntegerReply(), pool->command_timeout_);
  Err failed = ping.err;
  while (!failed && !pool->lost_blocking_clients_.empty()) {
    const LostClient lost = pool->lost_blocking_clients_.back();
    // An id of an earlier run: that client went with its server, and the
    // same id may be another program's connection now.
    bool ours = lost.run == pinned->server_run();
    if (ours) {
      std::vector<std::string> list{"CLIENT", "LIST", "ID", std::to_string(lost.id)};
      auto listed = co_await Ask(pinned, std::move(list), BulkReply(kMaxClientInfoBytes),
                                 pool->command_timeout_);
      if (listed.err) {
        failed = listed.err;
        break;
      }
      auto entries = ParseClientList(BulkText(listed.value));
      ours = entries.size() == 1 && entries[0].id == lost.id && entries[0].name == lost.name;
    }
    if (ours) {
      std::vector<std::string> kill{"CLIENT", "KILL", "ID", std::to_string(lost.id)};
      auto killed = co_await Ask(pinned, std::move(kill), IntegerReply(), pool->command_timeout_);
      if (killed.err) {
        failed = killed.err;
        break;
      }
    }
    pool->lost_blocking_clients_.pop_back();
  }
  pinned->Close();
  co_return failed;
}

Task<Result<std::vector<ClientEntry>>> Pool::ListClients(std::shared_ptr<Connection> pinned,
                                                         std::chrono::milliseconds timeout,
                                                         std::string instance) {
  std::vector<std::string> list{"CLIENT", "LIST", "TYPE", "normal"};
  auto listed = co_await Ask(pinned, std::move(list), BulkReply(kMaxClientListBytes), timeout);
  if (listed.err) co_return Result<std::vector<ClientEntry>>{{}, std::move(listed.err)};
  std::vector<ClientEntry> of_instance;
  for (auto& entry : ParseClientList(BulkText(listed.value))) {
    if (InstanceOfName(entry.name) == instance) of_instance.push_back(std::move(entry));
  }
  co_return Result<std::vector<ClientEntry>>{std::move(of_instance), std::nullopt};
}

Task<Result<int64_t>> Pool::EndClientsOf(std::shared_ptr<Pool> pool, std::string instance) {
  if (pool->unusable_) co_return Result<int64_t>{0, pool->unusable_};
  // Listed and ended on one connection, so on one server run: the ids are
  // those the names were read with.
  auto pinned = pool->Pinned();
  auto listed = co_await ListClients(pinned, pool->command_timeout_, instance);
  int64_t ended = 0;
  Err failed = listed.err;
  for (const ClientEntry& entry : listed.value) {
    if (failed) break;
    std::vector<std::string> kill{"CLIENT", "KILL", "ID", std::to_string(entry.id)};
    auto killed = co_await Ask(pinned, std::move(kill), IntegerReply(), pool->command_timeout_);
    failed = killed.err;
    if (!failed) ended += killed.value->integer;
  }
  pinned->Close();
  co_return Result<int64_t>{ended, failed};
}

Task<Result<int64_t>> Pool::CountClientsOf(std::shared_ptr<Pool> pool, std::string instance) {
  if (pool->unusable_) co_return Result<int64_t>{0, pool->unusable_};
  auto pinned = pool->Pinned();
  auto listed = co_await ListClients(pinned, pool->command_timeout_, instance);
  pinned->Close();
  co_return Result<int64_t>{static_cast<int64_t>(listed.value.size()), listed.err};
}

}  // namespace dravo::redis
