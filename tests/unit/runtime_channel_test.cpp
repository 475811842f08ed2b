// Semantics of the rendezvous queue, the periodic timer, sleeping and tasks.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "runtime/stop.h"

namespace dravo::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(RendezvousQueue, SendReturnsOnlyWhenTakenAndSendersAreServedInOrder) {
  RendezvousQueue<int> queue;
  std::vector<std::string> events;
  auto sender = [&](int v) -> Task<void> {
    events.push_back("send " + std::to_string(v));
    co_await queue.Send(v);
    events.push_back("sent " + std::to_string(v));
  };
  RunUntilDone([&]() -> Task<void> {
    Spawn(sender(1));
    Spawn(sender(2));
    Spawn(sender(3));
    co_await Sleep(30ms);
    // Nobody has received: every sender is still waiting.
    EXPECT_EQ(events, (std::vector<std::string>{"send 1", "send 2", "send 3"}));
    std::vector<int> got;
    for (int i = 0; i < 3; i++) got.push_back(co_await queue.Receive());
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
    co_await Sleep(1ms);
    EXPECT_EQ(events.size(), 6u);
    EXPECT_EQ(events[3], "sent 1");
  }());
}

TEST(RendezvousQueue, ReceiverWaitsForASender) {
  RendezvousQueue<std::string> queue;
  RunUntilDone([&]() -> Task<void> {
    auto start = Clock::now();
    // Coroutine lambdas take what they use as parameters: a capture would
    // dangle once the temporary closure is gone.
    Spawn([](RendezvousQueue<std::string>& q) -> Task<void> {
      co_await Sleep(40ms);
      co_await q.Send("late");
    }(queue));
    EXPECT_EQ(co_await queue.Receive(), "late");
    EXPECT_GE(Clock::now() - start, 35ms);
  }());
}

// An offer that notes its take.
class NotedOffer final : public RendezvousQueue<int>::Offer {
 public:
  NotedOffer(int item, std::vector<std::string>& events) : item_(item), events_(events) {}
  int Take() override {
    events_.push_back("taken " + std::to_string(item_));
    return item_;
  }

 private:
  int item_;
  std::vector<std::string>& events_;
};

TEST(RendezvousQueue, HandedOffersAndWaitingSendersAreTakenInOneOrder) {
  RendezvousQueue<int> queue;
  std::vector<std::string> events;
  RunUntilDone([&]() -> Task<void> {
    queue.Hand(std::make_unique<NotedOffer>(1, events));
    Spawn([](RendezvousQueue<int>& q, std::vector<std::string>& ev) -> Task<void> {
      co_await q.Send(2);
      ev.push_back("sent 2");
    }(queue, events));
    co_await Sleep(1ms);
    queue.Hand(std::make_unique<NotedOffer>(3, events));
    EXPECT_EQ(queue.waiting(), 3u);
    EXPECT_TRUE(events.empty());  // nothing runs before its take

    EXPECT_EQ(co_await queue.Receive(), 1);
    EXPECT_EQ(events, std::vector<std::string>{"taken 1"});  // at the take itself
    EXPECT_EQ(co_await queue.Receive(), 2);
    EXPECT_EQ(co_await queue.Receive(), 3);
    co_await Sleep(1ms);
    EXPECT_EQ(events, (std::vector<std::string>{"taken 1", "taken 3", "sent 2"}));
    EXPECT_EQ(queue.waiting(), 0u);
  }());
}

TEST(RendezvousQueue, ACancelledSendWithdrawsItsItem) {
  RendezvousQueue<int> queue;
  std::vector<std::string> log;
  RunUntilDone([&]() -> Task<void> {
    StopGroup group;
    group.Spawn([](RendezvousQueue<int>& q, std::vector<std::string>& l) -> Task<void> {
      struct Note {
        std::vector<std::string>& l;
        ~Note() { l.push_back("unwound"); }
      } note{l};
      co_await q.Send(1);
      l.push_back("returned");
    }(queue, log));
    co_await Sleep(1ms);
    std::vector<std::string> events;
    queue.Hand(std::make_unique<NotedOffer>(2, events));
    group.Stop();
    EXPECT_TRUE(co_await group.WaitEnded(Monotonic() + 1s));
    EXPECT_EQ(log, std::vector<std::string>{"unwound"});
    EXPECT_EQ(queue.waiting(), 1u);
    EXPECT_EQ(co_await queue.Receive(), 2);  // the withdrawn item is not taken
  }());
}

// The loop answers some of its looks between rounds of handlers itself; a
// long chain must still let a due timer through while it runs.
TEST(Loop, AChainOfHandlersDoesNotHoldBackADueTimer) {
  constexpr int kMaxRounds = 1'000'000;
  bool fired = false;
  int rounds = 0;
  RunUntilDone([&]() -> Task<void> {
    co_await Sleep(1ms);  // the loop has waited once, so it knows its own set
    Spawn([](bool& f) -> Task<void> {
      co_await Sleep(1ms);
      f = true;
    }(fired));
    while (!fired && rounds < kMaxRounds) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      rounds++;
    }
  }());
  EXPECT_TRUE(fired);
  EXPECT_LT(rounds, kMaxRounds);
}

TEST(PeriodicTimer, FirstTickOnePeriodAfterStart) {
  RunUntilDone([]() -> Task<void> {
    auto start = Clock::now();
    PeriodicTimer timer(50ms);
    co_await timer.Tick();
    auto first = Clock::now() - start;
    EXPECT_GE(first, 45ms);
    EXPECT_LT(first, 500ms);
    co_await timer.Tick();
    EXPECT_GE(Clock::now() - start, 95ms);
  }());
}

TEST(PeriodicTimer, HoldsOneTickWhileNobodyWaitsAndDropsTheRest) {
  RunUntilDone([]() -> Task<void> {
    PeriodicTimer timer(20ms);
    co_await Sleep(110ms);  // about five ticks pass unobserved
    auto before_held = Clock::now();
    co_await timer.Tick();  // the one held tick: at once
    EXPECT_LT(Clock::now() - before_held, 10ms);
    auto before_next = Clock::now();
    co_await timer.Tick();  // the others were dropped: wait for a real one
    EXPECT_GE(Clock::now() - before_next, 5ms);
  }());
}

TEST(PeriodicTimer, StopEndsTheTicks) {
  RunUntilDone([]() -> Task<void> {
    PeriodicTimer timer(10ms);
    co_await timer.Tick();
    timer.Stop();
    bool ticked = false;
    Spawn([](PeriodicTimer& t, bool& flag) -> Task<void> {
      co_await t.Tick();
      flag = true;
    }(timer, ticked));
    co_await Sleep(60ms);
    EXPECT_FALSE(ticked);
  }());
}

TEST(Spawn, EscapedExceptionIsReportedNotFatal) {
  testing::internal::CaptureStderr();
  RunUntilDone([]() -> Task<void> {
    Spawn([]() -> Task<void> {
      co_await Sleep(1ms);
      throw std::runtime_error("lost?");
    }());
    co_await Sleep(20ms);
  }());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("lost?"), std::string::npos);
}

}  // namespace
}  // namespace dravo::runtime
