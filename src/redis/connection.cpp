// Dialling, greeting, pipelining and the reply order of one connection.
#include "redis/connection.h"

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <utility>

#include "redis/sentinel.h"
#include "runtime/recycling_allocator.h"

namespace dravo::redis {

namespace {

// The system's text for an error code, in the lower case of the other parts of a message.
std::string SysText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

// Installed in the cancellation slot of a waiting task. A cancelled wait ends
// the connection at once: the server would still carry out a blocking command
// for nobody. A command with a time-out ends it as its time-out does.
class Connection::CancelWait {
 public:
  CancelWait(std::weak_ptr<Connection> connection, std::weak_ptr<Pending> pending)
      : connection_(std::move(connection)), pending_(std::move(pending)) {}

  void operator()(asio::cancellation_type type) {
    constexpr auto kEnding = asio::cancellation_type::terminal | asio::cancellation_type::partial |
                             asio::cancellation_type::total;
    if ((type & kEnding) == asio::cancellation_type::none) return;
    auto connection = connection_.lock();
    auto pending = pending_.lock();
    if (!connection || !pending || pending->done) return;
    const bool timed = pending->deadline != kNoDeadline && !pending->reply_begun;
    connection->Fail(timed ? connection->TimeoutError() : Error{"redis: wait cancelled"});
  }

 private:
  std::weak_ptr<Connection> connection_;
  std::weak_ptr<Pending> pending_;
};

runtime::StopGroup& ConnectionTasks() {
  // Never destroyed: a connection may be released by a handler that the
  // loop destroys at exit, after the statics made later.
  static auto* tasks = new runtime::StopGroup;
  return *tasks;
}

Task<bool> EndConnectionTasks(std::chrono::steady_clock::time_point deadline) {
  ConnectionTasks().Stop();
  co_return co_await ConnectionTasks().WaitEnded(deadline);
}

std::shared_ptr<Connection> Connection::Open(ConnectionSettings settings) {
  auto connection = std::make_shared<Connection>(std::move(settings));
  if (!ConnectionTasks().Spawn(connection->Run(connection))) {
    connection->Fail(Error{"redis: client closed"});
  }
  return connection;
}

Connection::Connection(ConnectionSettings settings)
    : settings_(std::move(settings)),
      address_(settings_.master ? "" : settings_.address),
      transport_(settings_.tls),
      connect_deadline_(runtime::Loop()),
      command_deadline_(runtime::Loop()),
      read_buffer_(16 * 1024) {}

Task<Parsed> Connection::Call(std::string encoded, const ReplyShape& shape,
                              std::optional<std::chrono::milliseconds> timeout) {
  // Not a coroutine itself, so the command takes its place in the order now.
  return Wait(shared_from_this(), Submit(std::move(encoded), shape, timeout));
}

void Connection::Close(Error why) { Fail(std::move(why)); }

std::shared_ptr<Connection::Pending> Connection::Submit(
    std::string encoded, const ReplyShape& shape,
    std::optional<std::chrono::milliseconds> timeout) {
  // A command's state is made and dropped for every command: its block is recycled.
  auto pending = std::allocate_shared<Pending>(runtime::RecyclingAllocator<Pending>());
  if (failure_) {
    Settle(*pending, Parsed{nullptr, failure_});
    return pending;
  }
  if (timeout) {
    pending->deadline = Clock::now() + *timeout +
                        (ready_ ? std::chrono::milliseconds(0) : settings_.connect_timeout);
    WatchDeadline(pending->deadline);
  }
  pending->shape = shape;
  waiting_.push_back(pending);
  // The greeting's replies come first: commands given meanwhile are expected
  // once it is done.
  if (ready_) reader_.Expect(shape);
  outbox_ += encoded;
  KeepCommandText(std::move(encoded));
  Flush();
  return pending;
}

Task<Parsed> Connection::Wait(std::shared_ptr<Connection> self, std::shared_ptr<Pending> pending) {
  if (!pending->done) {
    // The waiter parks itself in the command: its reply, the connection's
    // failure or its own cancellation wakes it.
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&self, &pending](auto handler) {
          Wake wake(std::move(handler));
          // The type-erased handler puts a slot of its own between the task's
          // and the canceller.
          auto slot = wake.get_cancellation_slot();
          if (slot.is_connected()) slot.template emplace<CancelWait>(self, pending);
          // Swapped in: the move assignment of Asio 1.81's any_completion_handler
          // wraps the handler in itself without end.
          pending->wake.swap(wake);
        },
        asio::use_awaitable);
  }
  co_return std::move(pending->result);
}

Connection::Wake Connection::Settle(Pending& pending, Parsed result) {
  pending.result = std::move(result);
  pending.done = true;
  return std::move(pending.wake);
}

Task<void> Connection::Run([[maybe_unused]] std::shared_ptr<Connection> self) {
  // This frame is destroyed without finishing only when the loop shuts down
  // with the connection still open. The parked waiters go with it then, as
  // the loop's own pending operations do: a task waiting for a reply may hold
  // the client, and so this connection, and would otherwise keep itself alive.
  struct DropWakesWithFrame {
    Connection& connection;
    ~DropWakesWithFrame() { connection.DropWakes(); }
  } drop_wakes{*this};
  try {
    co_await Serve();
  } catch (...) {
    // Cancelled (the process ends its connections' tasks): the commands still
    // waiting complete as at a close, rather than being dropped with the frame.
    Fail(Error{"redis: client closed"});
    throw;
  }
}

Task<void> Connection::Serve() {
  ArmConnectDeadline();
  Err err = co_await Dial();
  if (!err) err = co_await Greet();
  if (failure_) co_return;  // closed meanwhile
  if (connect_timed_out_) {
    err = MakeErr(address_.empty() ? "redis: no sentinel named the master in time"
                                   : "dial tcp " + address_ + ": i/o timeout");
  }
  if (err) {
    Fail(*err);
    co_return;
  }
  connect_deadline_.cancel();
  ready_ = true;
  for (const auto& pending : waiting_) reader_.Expect(pending->shape);
  Flush();
  co_await Receive();
}

void Connection::ArmConnectDeadline() {
  connect_deadline_.expires_after(settings_.connect_timeout);
  connect_deadline_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || self->ready_ || self->failure_) return;
    self->connect_timed_out_ = true;
    self->transport_.Close();
  });
}

Task<Err> Connection::Dial() {
  if (settings_.master) {
    auto found = co_await settings_.master->Master();
    if (found.err) co_return found.err;
    if (failure_ || connect_timed_out_) co_return std::nullopt;
    address_ = std::move(found.value);
  }
  co_return co_await transport_.Connect(address_);
}

namespace {

// The run_id line of INFO server: "run_id:<40 hex digits>".
std::string RunId(const redisReply& info) {
  const std::string_view text(info.str, info.type == REDIS_REPLY_STRING ? info.len : 0);
  const size_t at = text.find("run_id:");
  if (at == std::string_view::npos) return "";
  const std::string_view rest = text.substr(at + 7);
  return std::string(rest.substr(0, rest.find_first_of("\r\n")));
}

constexpr uint64_t kMaxInfoBytes = 64 * 1024;

}  // namespace

Task<Err> Connection::Greet() {
  std::vector<std::vector<std::string>> greeting;
  std::vector<ReplyShape> shapes;
  if (!settings_.user.empty()) {
    greeting.push_back({"AUTH", settings_.user, settings_.password});
  } else if (!settings_.password.empty()) {
    greeting.push_back({"AUTH", settings_.password});
  }
  if (settings_.index != 0) greeting.push_back({"SELECT", std::to_string(settings_.index)});
  shapes.resize(greeting.size(), StatusReply());
  if (!settings_.client_name.empty()) {
    greeting.push_back({"CLIENT", "SETNAME", settings_.client_name});
    shapes.push_back(StatusReply());
  }
  if (settings_.learn_client_id) {
    greeting.push_back({"CLIENT", "ID"});
    shapes.push_back(IntegerReply());
    greeting.push_back({"INFO", "server"});
    shapes.push_back(BulkReply(kMaxInfoBytes));
  }
  if (settings_.master) {
    greeting.push_back({"ROLE"});
    shapes.push_back(RoleReply());
  }
  if (greeting.empty()) co_return std::nullopt;
  std::string bytes;
  for (const auto& command : greeting) bytes += EncodeCommand(command);
  for (const auto& shape : shapes) reader_.Expect(shape);
  if (auto ec = co_await transport_.Write(bytes)) {
    co_return MakeErr("write " + transport_.name() + ": write: " + SysText(ec));
  }
  // The replies come in the order of the greeting; the first error is the answer.
  for (size_t i = 0; i < greeting.size(); i++) {
    Parsed next = co_await ReadReply();
    if (next.err) co_return next.err;
    if (Err refused = DecodeError(*next.reply)) co_return refused;
    if (greeting[i][0] == "CLIENT" && greeting[i][1] == "ID") client_id_ = next.reply->integer;
    if (greeting[i][0] == "INFO") server_run_ = RunId(*next.reply);
    if (greeting[i][0] == "ROLE") {
      if (Err not_master = CheckRole(*next.reply)) co_return not_master;
    }
  }
  co_return std::nullopt;
}

// A sentinel may name a master that has just been demoted: what answers
// there must say it is the master, or the client asks the sentinels again.
Err Connection::CheckRole(const redisReply& reply) const {
  std::string role = "an unreadable role";
  if (reply.type == REDIS_REPLY_ARRAY && reply.elements > 0 &&
      (reply.element[0]->type == REDIS_REPLY_STRING ||
       reply.element[0]->type == REDIS_REPLY_STATUS)) {
    role = std::string(reply.element[0]->str, reply.element[0]->len);
  }
  if (role == "master") return std::nullopt;
  settings_.master->Forget(address_);
  return MakeErr("redis: " + address_ + " is not the master (its role is " + role + ")");
}

// The greeting's replies, before any command is written.
Task<Parsed> Connection::ReadReply() {
  while (true) {
    Parsed next = reader_.Next();
    if (next.reply || next.err) co_return next;
    auto [ec, n] = co_await transport_.ReadSome(read_buffer_);
    if (ec) co_return Parsed{nullptr, ReadError(ec)};
    reader_.Feed(read_buffer_.data(), n);
  }
}

Task<void> Connection::Receive() {
  const Transport::Feed feed = [this](const char* data, size_t size) { reader_.Feed(data, size); };
  Err ended;  // how the socket ended, once it has
  while (CompleteReplies()) {
    if (ended) {
      Fail(*ended);
      co_return;
    }
    auto ec = co_await transport_.Receive(read_buffer_, feed);
    if (failure_) co_return;
    // Cancelled by the end of the connections' tasks: closed, not a read error.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      Fail(Error{"redis: client closed"});
      co_return;
    }
    if (ec) ended = ReadError(ec);
  }
}

bool Connection::CompleteReplies() {
  while (!failure_) {
    Parsed next = reader_.Next();
    if (next.err) {
      Fail(*next.err);
      return false;
    }
    if (!next.reply) {
      WatchBegunReply();
      return true;
    }
    if (waiting_.empty()) {
      Fail(Error{"redis: reply without a command"});
      return false;
    }
    std::shared_ptr<Pending> pending = std::move(waiting_.front());
    waiting_.pop_front();
    // Resumed right here rather than through the loop, which would cost a
    // turn of it: everything runs on the loop's one thread, and the waiter
    // runs until it waits again. It may close this connection meanwhile.
    if (Wake wake = Settle(*pending, std::move(next))) wake();
  }
  return false;
}

void Connection::WatchBegunReply() {
  // A blocking move waits for its first byte without limit; once that has
  // come, the rest must follow in time, or a server trickling a reply would
  // hold the consumer for as long as it likes.
  if (!reader_.in_reply() || waiting_.empty() || settings_.reply_timeout.count() <= 0) return;
  Pending& front = *waiting_.front();
  if (front.deadline != kNoDeadline) return;
  front.deadline = Clock::now() + settings_.reply_timeout;
  front.reply_begun = true;
  WatchDeadline(front.deadline);
}

Err Connection::ReadError(const boost::system::error_code& ec) const {
  // A TLS server that is killed ends without TLS's own closing message.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return MakeErr("EOF");
  return MakeErr("read " + transport_.name() + ": read: " + SysText(ec));
}

void Connection::WatchDeadline(Clock::time_point deadline) {
  // Every command on a connection has the same time-out, so the deadlines
  // come mostly in the order of the commands: the timer stays armed for an
  // earlier one and looks for the next when it fires, instead of moving with
  // every command and reply.
  if (deadline_armed_ && *deadline_armed_ <= deadline) return;
  deadline_armed_ = deadline;
  command_deadline_.expires_at(deadline);
  command_deadline_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    auto self = weak.lock();
    if (!ec && self) self->DeadlinePassed();
  });
}

void Connection::DeadlinePassed() {
  deadline_armed_.reset();
  if (failure_) return;
  Clock::time_point earliest = kNoDeadline;
  bool begun = false;
  for (const auto& pending : waiting_) {
    if (pending->deadline < earliest) {
      earliest = pending->deadline;
      begun = pending->reply_begun;
    }
  }
  if (earliest == kNoDeadline) return;
  // No reply in time: the path to the server may be dead, and every reply
  // still due would come behind this one anyway. The connection ends, every
  // command on it gets the time-out, and the next command dials anew.
  if (earliest <= Clock::now()) {
    if (begun) {
      Fail(Error{"redis: protocol error: reply not whole within " +
                 std::to_string(settings_.reply_timeout.count()) +
                 " ms of its first byte: " + TimeoutError().message});
    } else {
      Fail(TimeoutError());
    }
    return;
  }
  WatchDeadline(earliest);
}

Error Connection::TimeoutError() const {
  return Error{"read " + transport_.name() + ": i/o timeout"};
}

void Connection::Flush() {
  if (!ready_ || writing_ || outbox_.empty()) return;
  // Every command the running handler gives goes out in the same write.
  QueueForHandlerEnd();
}

void Connection::AtHandlerEnd() {
  if (!ready_ || writing_ || outbox_.empty()) return;
  // One attempt at once; only what the socket does not take waits for it.
  boost::system::error_code ec;
  size_t n = transport_.TryWrite(outbox_, ec);
  if (ec) {
    Fail(Error{"write " + transport_.name() + ": write: " + SysText(ec)});
    return;
  }
  outbox_.erase(0, n);
  if (outbox_.empty()) return;
  writing_ = true;
  if (!ConnectionTasks().Spawn(WriteOut(shared_from_this()))) {
    writing_ = false;
    Fail(Error{"redis: client closed"});
  }
}

Task<void> Connection::WriteOut([[maybe_unused]] std::shared_ptr<Connection> self) {
  std::string chunk;
  // Commands queued while a write is under way go out together in the next one.
  while (ready_ && !outbox_.empty()) {
    chunk.swap(outbox_);
    outbox_.clear();
    if (auto ec = co_await transport_.Write(chunk)) {
      Fail(Error{"write " + transport_.name() + ": write: " + SysText(ec)});
      break;
    }
  }
  writing_ = false;
}

void Connection::Fail(Error error) {
  if (failure_) return;
  failure_ = error;
  ready_ = false;
  transport_.Close();
  connect_deadline_.cancel();
  command_deadline_.cancel();
  outbox_.clear();
  std::deque<std::shared_ptr<Pending>> waiting;
  waiting.swap(waiting_);
  // The waiters go on through the loop, in order: Fail is called from a
  // waiter's cancellation, from a pool that is being destroyed, or from a
  // task that closes the connection, none of which should run them itself.
  for (auto& pending : waiting) {
    if (Wake wake = Settle(*pending, Parsed{nullptr, error})) {
      asio::post(runtime::Loop(), std::move(wake));
    }
  }
}

void Connection::DropWakes() {
  std::vector<Wake> wakes;
  for (auto& pending : waiting_) {
    if (pending->wake) wakes.push_back(std::move(pending->wake));
  }
  // Destroyed only now: ending those tasks may close this connection.
}

}  // namespace dravo::redis
