// Choosing the connection a command goes on.
#include "redis/pool.h"

#include <algorithm>

#include "ops/metrics.h"
#include "redis/sentinel.h"

namespace dravo::redis {

namespace {

bool IsReadOnly(const Parsed& answer) {
  constexpr std::string_view kReadOnly = "READONLY";
  return answer.reply && answer.reply->type == REDIS_REPLY_ERROR &&
         std::string_view(answer.reply->str, answer.reply->len).substr(0, kReadOnly.size()) ==
             kReadOnly;
}

// A failed command and an error reply both count against the command's name.
// `call` is the command already queued on `connection`.
Task<Parsed> Counted(std::string name, Task<Parsed> call, std::weak_ptr<Pool> pool,
                     std::weak_ptr<Connection> connection) {
  Parsed answer = co_await std::move(call);
  if (answer.err || (answer.reply && answer.reply->type == REDIS_REPLY_ERROR)) {
    ops::RedisCommandFailed(name);
  }
  if (IsReadOnly(answer)) {
    auto on = connection.lock();
    if (auto owner = pool.lock(); owner && on) owner->OnReplica(on);
  }
  co_return answer;
}

Task<Parsed> Refused(Error error) { co_return Parsed{nullptr, std::move(error)}; }

}  // namespace

Pool::Pool(ConnectionSettings settings, std::chrono::milliseconds command_timeout, Err unusable)
    : settings_(std::move(settings)),
      command_timeout_(command_timeout),
      unusable_(std::move(unusable)) {}

Pool::~Pool() {
  if (shared_) shared_->Close();
  for (auto& connection : blocking_) connection->Close();
}

Task<Parsed> Pool::Send(const std::shared_ptr<Pool>& pool, const std::vector<std::string>& args) {
  if (pool->unusable_) return Refused(*pool->unusable_);
  // Not a coroutine: the command takes its place in the order now.
  auto connection = pool->Shared();
  return Counted(args.front(), connection->Call(EncodeCommand(args), pool->command_timeout_), pool,
                 connection);
}

Task<Parsed> Pool::SendBlocking(std::shared_ptr<Pool> pool, std::vector<std::string> args) {
  if (pool->unusable_) co_return Parsed{nullptr, pool->unusable_};
  auto connection = pool->IdleBlocking();
  co_return co_await Counted(args.front(), connection->Call(EncodeCommand(args), std::nullopt),
                             pool, connection);
}

std::shared_ptr<Connection> Pool::Shared() {
  if (!shared_ || shared_->broken()) {
    if (shared_) Replaced(*shared_);
    shared_ = Connection::Open(settings_);
  }
  return shared_;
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
    if (auto id = connection->client_id()) {
      lost_blocking_clients_.push_back({connection->address(), *id});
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
  blocking_.push_back(Connection::Open(std::move(blocking)));
  return blocking_.back();
}

Task<Err> Pool::EndLostBlockingClients(std::shared_ptr<Pool> pool) {
  if (pool->unusable_) co_return pool->unusable_;
  pool->DropBrokenBlocking();
  while (!pool->lost_blocking_clients_.empty()) {
    const LostClient lost = pool->lost_blocking_clients_.back();
    // An id is the server's own: after a fail-over the same number belongs to
    // another connection of the new master. The shared connection's server
    // is known once the sentinels named it.
    auto shared = pool->Shared();
    if (shared->address().empty()) {
      const std::vector<std::string> ping{"PING"};
      Parsed answer = co_await Send(pool, ping);
      if (answer.err) co_return answer.err;
      continue;
    }
    if (shared->address() != lost.address) {
      pool->lost_blocking_clients_.pop_back();
      continue;
    }
    const std::vector<std::string> kill{"CLIENT", "KILL", "ID", std::to_string(lost.id)};
    Parsed answer = co_await Send(pool, kill);
    if (answer.err) co_return answer.err;
    pool->lost_blocking_clients_.pop_back();
  }
  co_return std::nullopt;
}

}  // namespace dravo::redis
