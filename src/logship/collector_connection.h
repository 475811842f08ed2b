// One connection to the log collector, kept open between posts, and the few
// kept idle per address. An open connection has one read pending from the end
// of one answer on: while it waits in the pool, a collector that closes it
// (its idle time-out) is noticed at once and the connection is closed; when a
// post has taken it, the same read brings the answer, so no read is started
// or cancelled between posts.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "logship/collector_answer.h"
#include "logship/collector_url.h"
#include "runtime/runtime.h"

namespace dravo::logship {

class CollectorConnection {
 public:
  using Clock = std::chrono::steady_clock;

  CollectorConnection(std::string address, CollectorHost where);
  CollectorConnection(const CollectorConnection&) = delete;
  CollectorConnection& operator=(const CollectorConnection&) = delete;

  const std::string& address() const { return address_; }
  bool open() const { return socket_.is_open(); }

  // Connects; the failure's message, or "".
  Task<std::string> Connect(Clock::time_point started, Clock::time_point deadline);

  // The outcome of one request on this connection.
  struct Exchange {
    CollectorAnswer answer;
    // Failed before any byte of the answer came: on a kept connection, the
    // collector may have closed it just as the request went out.
    bool nothing_came = false;
    // The connection may carry the next post.
    bool reusable = false;
  };
  // Posts `body` to `target` and reads the answer, all before `deadline`.
  // `body` must outlive the call.
  Task<Exchange> Post(std::string_view target, std::string_view body, Clock::time_point started,
                      Clock::time_point deadline);

  // Waits for the next post in the pool: the read stays pending, and
  // whatever it finds before a post takes the connection (the collector's
  // close, or bytes nobody asked for) ends it.
  void WatchWhileIdle();

 private:
  void StartRead();
  void OnRead(const boost::system::error_code& ec, std::size_t n);
  // The next completion of the read, for the post that has the connection.
  Task<std::tuple<boost::system::error_code, std::size_t>> WaitRead();
  void Resume(const boost::system::error_code& ec, std::size_t n);
  // The post was cancelled while it waited for the answer: the connection is
  // closed, and the post goes on with operation_aborted.
  void Cancel();
  void ArmDeadline(Clock::time_point deadline);
  void WatchDeadline(Clock::time_point at);
  void DisarmDeadline();
  // Feeds the parser what has come: true once the answer is whole; false with
  // `parsed` set when it cannot be read, or clear when more must come.
  bool ParseReceived(int& interim, boost::system::error_code& parsed);
  Exchange SendFailed(const boost::system::error_code& error, Clock::time_point started);
  Exchange UnreadableAnswer(const boost::system::error_code& parsed, int interim,
                            Clock::time_point started);
  Exchange HeadTooLong();
  Exchange Finished();
  // The answer whose final head came before the connection broke.
  Exchange AnsweredBroken(const AnswerParser& parser);
  Exchange Failed(const boost::system::error_code& error, bool any_byte, int interim,
                  Clock::time_point started);

  std::string address_;
  CollectorHost where_;
  asio::ip::tcp::socket socket_;
  // Only while a name is being resolved, so that the time-out can end it too.
  std::unique_ptr<asio::ip::tcp::resolver> resolver_;
  asio::steady_timer deadline_;
  // The deadline of the step under way (a connect or a post); max while none
  // is. The timer is not moved with every post, which would queue the
  // cancelled wait's handler each time: it stays armed for an earlier
  // deadline and, when that passes, is set again for the one of the step
  // under way, if any.
  Clock::time_point due_ = Clock::time_point::max();
  bool deadline_armed_ = false;
  bool timed_out_ = false;
  bool reading_ = false;
  // The post waiting for the read, if any.
  std::optional<asio::any_completion_handler<void(boost::system::error_code, std::size_t)>> waiter_;
  std::string out_;                     // the request; its capacity is kept between posts
  std::optional<AnswerParser> parser_;  // the answer of the post under way
  // Bytes read and not yet parsed, in `in_[begin_, end_)`.
  char in_[AnswerParser::kHeadLimit];
  std::size_t begin_ = 0, end_ = 0;
};

// The connections kept idle, a few per address: the collector's address is
// read for every post, so a change of it must not reuse the old ones.
class KeptConnections {
 public:
  // At most this many are kept idle, for all addresses together; a post
  // finding none makes a new connection, so posts in flight at once each
  // have their own.
  static constexpr std::size_t kMaxIdle = 4;

  // A kept connection to `address` that is still open, or null.
  std::unique_ptr<CollectorConnection> Take(std::string_view address);
  // Keeps `connection` for the next post; the oldest goes when too many wait.
  void GiveBack(std::unique_ptr<CollectorConnection> connection);

 private:
  std::vector<std::unique_ptr<CollectorConnection>> idle_;
};

// The process's kept connections to the collector (used on the loop only).
KeptConnections& CollectorPool();

}  // namespace dravo::logship
