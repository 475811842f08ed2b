// Choosing the connection a command goes on.
#include "redis/pool.h"

#include <algorithm>

#include "ops/metrics.h"
#include "redis/availability.h"

namespace dravo::redis {

namespace {

// A failed command and an error reply both count against the command's name.
// Whether any reply came tells whether the server answers (availability.h).
// `call` is the command already queued on its connection.
Task<Parsed> Counted(std::string name, Task<Parsed> call) {
  Parsed answer = co_await std::move(call);
  if (answer.err || (answer.reply && answer.reply->type == REDIS_REPLY_ERROR)) {
    ops::RedisCommandFailed(name);
  }
  if (answer.err) {
    NoteFailed(*answer.err);
  } else {
    NoteAnswered();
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
  return Counted(args.front(), pool->Shared()->Call(EncodeCommand(args), pool->command_timeout_));
}

Task<Parsed> Pool::SendBlocking(std::shared_ptr<Pool> pool, std::vector<std::string> args) {
  if (pool->unusable_) co_return Parsed{nullptr, pool->unusable_};
  auto connection = pool->IdleBlocking();
  co_return co_await Counted(args.front(), connection->Call(EncodeCommand(args), std::nullopt));
}

std::shared_ptr<Connection> Pool::Shared() {
  if (!shared_ || shared_->broken()) shared_ = Connection::Open(settings_);
  return shared_;
}

void Pool::DropBrokenBlocking() {
  std::erase_if(blocking_, [this](const auto& connection) {
    if (!connection->broken()) return false;
    if (auto id = connection->client_id()) lost_blocking_clients_.push_back(*id);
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
    const std::vector<std::string> kill{"CLIENT", "KILL", "ID",
                                        std::to_string(pool->lost_blocking_clients_.back())};
    Parsed answer = co_await Send(pool, kill);
    if (answer.err) co_return answer.err;
    pool->lost_blocking_clients_.pop_back();
  }
  co_return std::nullopt;
}

}  // namespace dravo::redis
