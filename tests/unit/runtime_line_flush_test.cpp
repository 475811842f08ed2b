// When the loop writes the gathered lines: when the handler that printed them
// returns, so the lines of one handler are one write and every line is out
// before the loop waits; while a hold is taken, at its release. The output is
// a packet socket here, so each write(2) arrives as one packet and the writes
// can be told apart.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <vector>

#include "diag/line.h"
#include "diag/output.h"
#include "runtime/runtime.h"

namespace dravo::runtime {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Standard output replaced by one end of a packet socket pair while it lives.
class PacketOutput {
 public:
  PacketOutput() {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_), 0);
    diag::SetOutputFd(fds_[0]);
  }
  ~PacketOutput() {
    diag::SetOutputFd(1);
    close(fds_[0]);
    close(fds_[1]);
  }
  int reader() const { return fds_[1]; }

  // Every write made so far, one text each.
  std::vector<std::string> Writes() const {
    std::vector<std::string> writes;
    char buf[4096];
    for (;;) {
      ssize_t n = recv(fds_[1], buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return writes;
      writes.emplace_back(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fds_[2] = {-1, -1};
};

// Prints `line` and hands the rest of the task to the loop's queue, so that
// each line comes from a handler of its own.
Task<void> PrintAndYield(const char* line) {
  diag::Println(line);
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Waits until the output is readable or 10 s have passed; true when readable.
// Nothing else is ready meanwhile, so the loop waits in here: the output is
// readable at once only if the lines were written before that wait.
Task<bool> OutputReadable(const PacketOutput& out) {
  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor readable(executor, dup(out.reader()));
  asio::steady_timer bound(executor, 10s);
  auto first = co_await (readable.async_wait(asio::posix::stream_descriptor::wait_read,
                                             asio::as_tuple(asio::use_awaitable)) ||
                         bound.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return first.index() == 0;
}

std::string Joined(const std::vector<std::string>& writes) {
  std::string all;
  for (const std::string& w : writes) all += w;
  return all;
}

TEST(LineFlush, LinesOfOneHandlerGoOutInOneWriteBeforeTheLoopWaits) {
  PacketOutput out;
  bool written_before_waiting = false;
  RunUntilDone([&]() -> Task<void> {
    diag::Println("a");
    diag::Println("b");
    diag::Println("c");
    written_before_waiting = co_await OutputReadable(out);
    EXPECT_EQ(out.Writes(), std::vector<std::string>{"a\nb\nc\n"});
    diag::Println("d");
  }());
  EXPECT_TRUE(written_before_waiting);
  EXPECT_EQ(out.Writes(), std::vector<std::string>{"d\n"});  // written when the run ends
}

TEST(LineFlush, LinesOfAChainOfHandlersAreAllOutBeforeTheLoopWaits) {
  PacketOutput out;
  bool written_before_waiting = false;
  std::vector<std::string> writes;
  RunUntilDone([&]() -> Task<void> {
    co_await PrintAndYield("a");
    co_await PrintAndYield("b");
    diag::Println("c");
    written_before_waiting = co_await OutputReadable(out);
    // Every line of the chain is out, each write of whole lines, in order.
    writes = out.Writes();
  }());
  EXPECT_TRUE(written_before_waiting);
  EXPECT_EQ(Joined(writes), "a\nb\nc\n");
  for (const std::string& w : writes) EXPECT_EQ(w.back(), '\n');
}

// The shipper's hold across its pause: the lines of the handlers that run
// meanwhile, and of the one that releases it, go out in one write then.
TEST(LineFlush, LinesHeldAcrossWaitsGoOutTogetherAtTheRelease) {
  PacketOutput out;
  std::vector<std::string> while_held;
  RunUntilDone([&]() -> Task<void> {
    {
      diag::LinesHeld held;
      co_await PrintAndYield("a");
      co_await PrintAndYield("b");
      co_await Sleep(20ms);  // the loop waits with the lines held
      while_held = out.Writes();
      diag::Println("c");
    }
    co_await OutputReadable(out);
    EXPECT_EQ(out.Writes(), std::vector<std::string>{"a\nb\nc\n"});
    diag::Println("d");  // no hold left: out with the end of its handler
    EXPECT_TRUE(co_await OutputReadable(out));
    EXPECT_EQ(out.Writes(), std::vector<std::string>{"d\n"});
  }());
  EXPECT_EQ(while_held, std::vector<std::string>{});
}

}  // namespace
}  // namespace dravo::runtime
