// Connecting, one post and its answer, the idle wait, and the pool.
#include "logship/collector_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <optional>
#include <utility>

#include "logship/collector_failure.h"
#include "logship/collector_request.h"

namespace dravo::logship {

namespace {

using asio::ip::tcp;
using boost::system::error_code;
namespace bhttp = boost::beast::http;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

bool FinalHead(const AnswerParser& parser) {
  return parser.is_header_done() && parser.status() >= 200;
}

CollectorAnswer AnswerOf(const AnswerParser& parser) {
  CollectorAnswer answer;
  answer.answered = true;
  answer.status = parser.status();
  answer.reason = std::string(parser.reason());
  answer.proto = "HTTP/1.1";
  answer.proto[5] = static_cast<char>('0' + parser.version() / 10);
  answer.proto[7] = static_cast<char>('0' + parser.version() % 10);
  return answer;
}

Elapsed Since(CollectorConnection::Clock::time_point started) {
  return std::chrono::duration_cast<Elapsed>(CollectorConnection::Clock::now() - started);
}

}  // namespace

CollectorConnection::CollectorConnection(std::string address, CollectorHost where)
    : address_(std::move(address)),
      where_(std::move(where)),
      socket_(runtime::Loop()),
      deadline_(runtime::Loop()) {}

void CollectorConnection::ArmDeadline(Clock::time_point deadline) {
  due_ = deadline;
  timed_out_ = false;
  if (!deadline_armed_ || deadline_.expiry() > deadline) WatchDeadline(deadline);
}

void CollectorConnection::WatchDeadline(Clock::time_point at) {
  deadline_armed_ = true;
  deadline_.expires_at(at);
  deadline_.async_wait([this](error_code ec) {
    // Set anew, or the connection is being destroyed: nothing of it is touched.
    if (ec) return;
    deadline_armed_ = false;
    if (due_ == Clock::time_point::max()) return;  // no step under way
    if (Clock::now() < due_) {
      WatchDeadline(due_);
      return;
    }
    // Ends whatever step the post is in: its wait completes with an error.
    timed_out_ = true;
    error_code ignored;
    socket_.close(ignored);
    if (resolver_) resolver_->cancel();
    // The read's own completion is dropped (see OnRead): the post learns here.
    if (waiter_) Resume(asio::error::operation_aborted, 0);
  });
}

void CollectorConnection::DisarmDeadline() { due_ = Clock::time_point::max(); }

Task<std::string> CollectorConnection::Connect(Clock::time_point started,
                                               Clock::time_point deadline) {
  ArmDeadline(deadline);
  error_code ec;
  const asio::ip::address ip = asio::ip::make_address(where_.host, ec);
  const auto port = static_cast<asio::ip::port_type>(where_.port);
  if (!ec) {
    // An address needs no resolver (which would start a thread of its own).
    std::tie(ec) = co_await socket_.async_connect(tcp::endpoint(ip, port), kAwait);
  } else {
    resolver_ = std::make_unique<tcp::resolver>(runtime::Loop());
    auto [resolved, endpoints] =
        co_await resolver_->async_resolve(where_.host, std::to_string(port), kAwait);
    resolver_.reset();
    if (resolved) {
      DisarmDeadline();
      co_return timed_out_ ? TimedOut(Since(started), false) : ResolveFailure(where_.host);
    }
    ec = std::get<0>(co_await asio::async_connect(socket_, endpoints, kAwait));
  }
  DisarmDeadline();
  if (timed_out_) co_return TimedOut(Since(started), false);
  if (ec) {
    error_code ignored;
    socket_.close(ignored);
    co_return ConnectFailure(where_.host, where_.port, Since(started), ec);
  }
  // Small posts go out at once instead of waiting for the last one's
  // acknowledgement, and a write tried at once never waits for the socket.
  socket_.set_option(tcp::no_delay(true), ec);
  if (!ec) socket_.non_blocking(true, ec);
  if (ec) {
    error_code ignored;
    socket_.close(ignored);
    co_return ConnectFailure(where_.host, where_.port, Since(started), ec);
  }
  co_return std::string();
}

// The coroutine keeps its frame small (its locals live in the frame, which
// Asio allocates for every post): the parser is the connection's, and the
// answers are made by plain functions.
Task<CollectorConnection::Exchange> CollectorConnection::Post(std::string_view target,
                                                              std::string_view body,
                                                              Clock::time_point started,
                                                              Clock::time_point deadline) {
  ArmDeadline(deadline);
  WriteCollectorPost(out_, target, where_.header, body);
  // The whole request in one write, tried at once: a write queued with Asio
  // that the socket takes at once still completes a turn of the loop later.
  error_code written;
  const std::size_t sent = socket_.write_some(asio::buffer(out_), written);
  if (written == asio::error::would_block || written == asio::error::try_again) written = {};
  if (!written && sent < out_.size()) {
    std::tie(written, std::ignore) = co_await asio::async_write(
        socket_, asio::buffer(out_.data() + sent, out_.size() - sent), kAwait);
  }
  if (written) co_return SendFailed(written, started);

  parser_.emplace();
  bool any_byte = false;
  int interim = 0;  // the status of the last 1xx head
  for (;;) {
    error_code parsed;
    if (ParseReceived(interim, parsed)) break;
    if (parsed) co_return UnreadableAnswer(parsed, interim, started);
    if (end_ == sizeof in_) co_return HeadTooLong();
    // Wait for more of the answer.
    auto [read, got] = co_await WaitRead();
    end_ += got;
    any_byte = any_byte || got > 0;
    if (read == asio::error::eof && parser_->is_header_done()) {
      // An answer without a length ends with the connection.
      parser_->put_eof(parsed);
      if (!parsed && parser_->is_done()) break;
    }
    if (read) {
      // Once the final head is in, the post has its answer whatever breaks after it.
      if (FinalHead(*parser_)) co_return AnsweredBroken(*parser_);
      co_return Failed(read, any_byte, interim, started);
    }
  }
  co_return Finished();
}

bool CollectorConnection::ParseReceived(int& interim, error_code& parsed) {
  // Parse what has come; a 1xx head is followed by the real one.
  while (begin_ < end_ && !parser_->is_done()) {
    begin_ += parser_->put(asio::buffer(in_ + begin_, end_ - begin_), parsed);
    if (parsed) break;
    if (parser_->is_done() && parser_->status() < 200 && parser_->status() != 101) {
      interim = parser_->status();
      parser_.emplace();
    }
  }
  if (parsed == bhttp::error::need_more) parsed = {};
  if (parsed) return false;
  if (parser_->is_done()) return true;
  // The head so far to the front; the body is dropped as it is parsed.
  std::memmove(in_, in_ + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
  return false;
}

CollectorConnection::Exchange CollectorConnection::SendFailed(const error_code& error,
                                                              Clock::time_point started) {
  Exchange failed = Failed(error, false, 0, started);
  if (!timed_out_) failed.answer.error = SendFailure(error);
  return failed;
}

CollectorConnection::Exchange CollectorConnection::UnreadableAnswer(const error_code& parsed,
                                                                    int interim,
                                                                    Clock::time_point started) {
  if (FinalHead(*parser_)) return AnsweredBroken(*parser_);
  Exchange failed = Failed(parsed, true, interim, started);
  failed.answer.error = WeirdReply(parsed.message());
  return failed;
}

CollectorConnection::Exchange CollectorConnection::HeadTooLong() {
  DisarmDeadline();
  Exchange failed;
  failed.answer.error =
      WeirdReply("the answer's head is longer than " + std::to_string(sizeof in_) + " bytes");
  return failed;
}

CollectorConnection::Exchange CollectorConnection::Finished() {
  DisarmDeadline();
  Exchange done;
  if (parser_->status() == 101) {
    done.answer.error = NoFinalHead(101);
    return done;
  }
  done.answer = AnswerOf(*parser_);
  // Bytes after the answer were asked for by nobody: the connection is spoilt.
  done.reusable = parser_->keep_alive() && begin_ == end_ && socket_.is_open();
  return done;
}

CollectorConnection::Exchange CollectorConnection::AnsweredBroken(const AnswerParser& parser) {
  DisarmDeadline();
  error_code ignored;
  socket_.close(ignored);
  Exchange answered;
  answered.answer = AnswerOf(parser);
  return answered;
}

CollectorConnection::Exchange CollectorConnection::Failed(const error_code& error, bool any_byte,
                                                          int interim, Clock::time_point started) {
  DisarmDeadline();
  Exchange failed;
  error_code ignored;
  socket_.close(ignored);
  if (timed_out_) {
    failed.answer.error = TimedOut(Since(started), true);
  } else if (!any_byte) {
    failed.nothing_came = true;
    failed.answer.error = error == asio::error::eof ? NothingReturned() : ReceiveFailure(error);
  } else if (interim != 0) {
    failed.answer.error = NoFinalHead(interim);
  } else {
    failed.answer.error = error == asio::error::eof
                              ? WeirdReply("the connection ended within the answer's head")
                              : ReceiveFailure(error);
  }
  return failed;
}

void CollectorConnection::WatchWhileIdle() {
  begin_ = end_ = 0;
  if (!reading_) StartRead();
}

void CollectorConnection::StartRead() {
  reading_ = true;
  socket_.async_read_some(asio::buffer(in_ + end_, sizeof in_ - end_),
                          [this](error_code ec, std::size_t n) { OnRead(ec, n); });
}

void CollectorConnection::OnRead(const error_code& ec, std::size_t n) {
  // Only our own close aborts the read: the connection may be gone already,
  // and a post that waited on it has been told by the close's cause.
  if (ec == asio::error::operation_aborted) return;
  reading_ = false;
  if (waiter_) {
    Resume(ec, n);
    return;
  }
  // Idle: the collector's idle time-out, or bytes nobody asked for; either
  // way the connection can carry no post.
  error_code ignored;
  socket_.close(ignored);
}

Task<std::tuple<error_code, std::size_t>> CollectorConnection::WaitRead() {
  return asio::async_initiate<decltype(kAwait), void(error_code, std::size_t)>(
      [this](auto handler) {
        waiter_.emplace(std::move(handler));
        // The connect and the write are Asio's own operations, which a
        // cancellation ends by itself; this wait needs a handler of its own,
        // set in the wrapper's slot (the wrapper takes the post's slot).
        if (auto slot = waiter_->get_cancellation_slot(); slot.is_connected()) {
          slot.assign([this](asio::cancellation_type type) {
            if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial)) !=
                asio::cancellation_type::none) {
              Cancel();
            }
          });
        }
        if (!reading_) StartRead();
      },
      kAwait);
}

void CollectorConnection::Resume(const error_code& ec, std::size_t n) {
  // Moved out first: resuming the post may end it and start the next wait.
  asio::any_completion_handler<void(error_code, std::size_t)> waiter = std::move(*waiter_);
  waiter_.reset();
  waiter.get_cancellation_slot().clear();
  std::move(waiter)(ec, n);
}

void CollectorConnection::Cancel() {
  // A connection whose answer was not read to its end can carry no other post.
  error_code ignored;
  socket_.close(ignored);
  if (!waiter_) return;
  asio::any_completion_handler<void(error_code, std::size_t)> waiter = std::move(*waiter_);
  waiter_.reset();
  // Completed from a handler of its own, not from inside the cancellation's
  // emit, whose handler is the one cleared here.
  asio::post(runtime::Loop(), [waiter = std::move(waiter)]() mutable {
    waiter.get_cancellation_slot().clear();
    std::move(waiter)(asio::error::operation_aborted, 0);
  });
}

std::unique_ptr<CollectorConnection> KeptConnections::Take(std::string_view address) {
  std::erase_if(idle_, [](const auto& c) { return !c->open(); });
  for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
    if ((*it)->address() != address) continue;
    std::unique_ptr<CollectorConnection> taken = std::move(*it);
    idle_.erase(std::next(it).base());
    return taken;
  }
  return nullptr;
}

void KeptConnections::GiveBack(std::unique_ptr<CollectorConnection> connection) {
  connection->WatchWhileIdle();
  idle_.push_back(std::move(connection));
  if (idle_.size() > kMaxIdle) idle_.erase(idle_.begin());
}

KeptConnections& CollectorPool() {
  // Never destroyed: the loop outlives main's objects and so do its sockets.
  static auto* pool = new KeptConnections;
  return *pool;
}

}  // namespace dravo::logship
