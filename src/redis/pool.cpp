// Choosing the connection a command goes on.
#include "redis/pool.h"

#include <algorithm>

namespace dravo::redis {

Pool::Pool(ConnectionSettings settings, std::chrono::milliseconds command_timeout)
    : settings_(std::move(settings)), command_timeout_(command_timeout) {}

Pool::~Pool() {
  if (shared_) shared_->Close();
  for (auto& connection : blocking_) connection->Close();
}

Task<Parsed> Pool::Send(const std::shared_ptr<Pool>& pool, const std::vector<std::string>& args) {
  // Not a coroutine: the command takes its place in the order now.
  return pool->Shared()->Call(EncodeCommand(args), pool->command_timeout_);
}

Task<Parsed> Pool::SendBlocking(std::shared_ptr<Pool> pool, std::vector<std::string> args) {
  auto connection = pool->IdleBlocking();
  co_return co_await connection->Call(EncodeCommand(args), std::nullopt);
}

std::shared_ptr<Connection> Pool::Shared() {
  if (!shared_ || shared_->broken()) shared_ = Connection::Open(settings_);
  return shared_;
}

std::shared_ptr<Connection> Pool::IdleBlocking() {
  std::erase_if(blocking_, [](const auto& connection) { return connection->broken(); });
  for (auto& connection : blocking_) {
    if (connection->idle()) return connection;
  }
  blocking_.push_back(Connection::Open(settings_));
  return blocking_.back();
}

}  // namespace dravo::redis
