// Dialling, greeting, pipelining and the reply order of one connection.
#include "redis/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <utility>

#include "redis/address.h"
#include "redis/dead_peer.h"

namespace dravo::redis {

namespace {

using asio::ip::tcp;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// The system's text for an error code, in the lower case of the other parts of a message.
std::string SysText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string EndpointText(const tcp::endpoint& ep) {
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

}  // namespace

std::shared_ptr<Connection> Connection::Open(ConnectionSettings settings) {
  auto connection = std::make_shared<Connection>(std::move(settings));
  runtime::Spawn(connection->Run(connection));
  return connection;
}

Connection::Connection(ConnectionSettings settings)
    : settings_(std::move(settings)),
      resolver_(runtime::Loop()),
      socket_(runtime::Loop()),
      connect_deadline_(runtime::Loop()),
      name_("tcp " + settings_.address),
      read_buffer_(16 * 1024) {}

Task<Parsed> Connection::Call(std::string encoded,
                              std::optional<std::chrono::milliseconds> timeout) {
  // Not a coroutine itself, so the command takes its place in the order now.
  return Wait(shared_from_this(), Submit(std::move(encoded), timeout));
}

void Connection::Close() { Fail(Error{"redis: client closed"}); }

std::shared_ptr<Connection::Pending> Connection::Submit(
    std::string encoded, std::optional<std::chrono::milliseconds> timeout) {
  auto pending = std::make_shared<Pending>(socket_.get_executor());
  if (failure_) {
    Complete(*pending, Parsed{nullptr, failure_});
    return pending;
  }
  if (timeout) {
    pending->timer.expires_after(
        *timeout + (ready_ ? std::chrono::milliseconds(0) : settings_.connect_timeout));
  } else {
    pending->timer.expires_at(std::chrono::steady_clock::time_point::max());
  }
  waiting_.push_back(pending);
  outbox_ += encoded;
  Flush();
  return pending;
}

Task<Parsed> Connection::Wait(std::shared_ptr<Connection> self, std::shared_ptr<Pending> pending) {
  if (!pending->done) co_await pending->timer.async_wait(kAsTuple);
  if (!pending->done) {
    // A command without a time-out ends its wait only with a reply or because
    // the waiting task was cancelled. The server would still carry out a
    // blocking command later for nobody: the connection goes with it.
    if (pending->timer.expiry() == std::chrono::steady_clock::time_point::max()) {
      Error cancelled{"redis: wait cancelled"};
      self->Fail(cancelled);
      co_return Parsed{nullptr, cancelled};
    }
    // No reply in time: the path to the server may be dead, and every reply
    // still due would come behind this one anyway. The connection ends, every
    // command on it gets the time-out, and the next command dials anew.
    Error timeout{"read " + self->name_ + ": i/o timeout"};
    self->Fail(timeout);
    co_return Parsed{nullptr, timeout};
  }
  co_return std::move(pending->result);
}

void Connection::Complete(Pending& pending, Parsed result) {
  pending.result = std::move(result);
  pending.done = true;
  pending.timer.cancel();
}

Task<void> Connection::Run([[maybe_unused]] std::shared_ptr<Connection> self) {
  ArmConnectDeadline();
  Err err = co_await Dial();
  if (!err) err = co_await Greet();
  if (failure_) co_return;  // closed meanwhile
  if (connect_timed_out_) err = MakeErr("dial tcp " + settings_.address + ": i/o timeout");
  if (err) {
    Fail(*err);
    co_return;
  }
  connect_deadline_.cancel();
  ready_ = true;
  Flush();
  while (true) {
    Parsed next = co_await ReadReply();
    if (failure_) co_return;
    if (next.err) {
      Fail(*next.err);
      co_return;
    }
    if (waiting_.empty()) {
      Fail(Error{"redis: reply without a command"});
      co_return;
    }
    std::shared_ptr<Pending> pending = std::move(waiting_.front());
    waiting_.pop_front();
    Complete(*pending, std::move(next));
  }
}

void Connection::ArmConnectDeadline() {
  connect_deadline_.expires_after(settings_.connect_timeout);
  connect_deadline_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || self->ready_ || self->failure_) return;
    self->connect_timed_out_ = true;
    boost::system::error_code ignored;
    self->resolver_.cancel();
    self->socket_.close(ignored);
  });
}

Task<Err> Connection::Dial() {
  auto parsed = ParseAddress(settings_.address);
  if (parsed.err) co_return MakeErr("dial tcp: " + parsed.err->message);
  const HostPort& target = parsed.value;
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(target.host, ec);
  if (!ec) {
    endpoints.emplace_back(ip, target.port);
  } else {
    auto [resolve_ec, results] =
        co_await resolver_.async_resolve(target.host, std::to_string(target.port), kAsTuple);
    if (resolve_ec)
      co_return MakeErr("dial tcp: lookup " + target.host + ": " + SysText(resolve_ec));
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  auto [connect_ec, remote] = co_await asio::async_connect(socket_, endpoints, kAsTuple);
  if (connect_ec) {
    co_return MakeErr("dial tcp " + settings_.address + ": connect: " + SysText(connect_ec));
  }
  socket_.set_option(tcp::no_delay(true), ec);
  if (auto options_ec = WatchForDeadPeer(socket_)) {
    co_return MakeErr("dial tcp " + settings_.address + ": setsockopt: " + SysText(options_ec));
  }
  auto local = socket_.local_endpoint(ec);
  name_ = "tcp " + EndpointText(local) + "->" + EndpointText(remote);
  co_return std::nullopt;
}

Task<Err> Connection::Greet() {
  std::vector<std::vector<std::string>> greeting;
  if (!settings_.user.empty()) {
    greeting.push_back({"AUTH", settings_.user, settings_.password});
  } else if (!settings_.password.empty()) {
    greeting.push_back({"AUTH", settings_.password});
  }
  if (settings_.index != 0) greeting.push_back({"SELECT", std::to_string(settings_.index)});
  if (settings_.learn_client_id) greeting.push_back({"CLIENT", "ID"});
  if (greeting.empty()) co_return std::nullopt;
  std::string bytes;
  for (const auto& command : greeting) bytes += EncodeCommand(command);
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes), kAsTuple);
  if (ec) co_return MakeErr("write " + name_ + ": write: " + SysText(ec));
  // The replies come in the order of the greeting; the first error is the answer.
  for (size_t i = 0; i < greeting.size(); i++) {
    Parsed next = co_await ReadReply();
    if (next.err) co_return next.err;
    if (Err refused = DecodeError(*next.reply)) co_return refused;
    if (greeting[i][0] == "CLIENT" && next.reply->type == REDIS_REPLY_INTEGER) {
      client_id_ = next.reply->integer;
    }
  }
  co_return std::nullopt;
}

Task<Parsed> Connection::ReadReply() {
  while (true) {
    Parsed next = reader_.Next();
    if (next.reply || next.err) co_return next;
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(read_buffer_), kAsTuple);
    if (ec == asio::error::eof) co_return Parsed{nullptr, MakeErr("EOF")};
    if (ec) co_return Parsed{nullptr, MakeErr("read " + name_ + ": read: " + SysText(ec))};
    reader_.Feed(read_buffer_.data(), n);
  }
}

void Connection::Flush() {
  if (!ready_ || writing_ || write_queued_ || outbox_.empty()) return;
  // Behind the work of this turn of the loop: every command queued in the
  // turn goes out in the same write.
  write_queued_ = true;
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->WriteQueued(); });
}

void Connection::WriteQueued() {
  write_queued_ = false;
  if (!ready_ || writing_ || outbox_.empty()) return;
  // One attempt at once; only what the socket does not take waits for it.
  boost::system::error_code ec;
  if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
  size_t n = ec ? 0 : socket_.write_some(asio::buffer(outbox_), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  if (ec) {
    Fail(Error{"write " + name_ + ": write: " + SysText(ec)});
    return;
  }
  outbox_.erase(0, n);
  if (outbox_.empty()) return;
  writing_ = true;
  runtime::Spawn(WriteOut(shared_from_this()));
}

Task<void> Connection::WriteOut([[maybe_unused]] std::shared_ptr<Connection> self) {
  std::string chunk;
  // Commands queued while a write is under way go out together in the next one.
  while (ready_ && !outbox_.empty()) {
    chunk.swap(outbox_);
    outbox_.clear();
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(chunk), kAsTuple);
    if (ec) {
      Fail(Error{"write " + name_ + ": write: " + SysText(ec)});
      break;
    }
  }
  writing_ = false;
}

void Connection::Fail(Error error) {
  if (failure_) return;
  failure_ = error;
  ready_ = false;
  boost::system::error_code ignored;
  resolver_.cancel();
  socket_.close(ignored);
  connect_deadline_.cancel();
  outbox_.clear();
  std::deque<std::shared_ptr<Pending>> waiting;
  waiting.swap(waiting_);
  for (auto& pending : waiting) Complete(*pending, Parsed{nullptr, error});
}

}  // namespace dravo::redis
