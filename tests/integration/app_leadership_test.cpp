// Leadership terms against a real redis-server: a term's tasks have all ended
// before the next term begins, even when one of them cannot be cancelled at
// once (as an HTTP transfer runs to its end); and a new leader judges no
// instance dead before a whole heartbeat life has passed since it began.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "app/leadership.h"
#include "candle/taken_requests.h"
#include "lease/keys.h"
#include "lease/lease_machine.h"
#include "redis/client.h"
#include "runtime/runtime.h"
#include "support/redis_server.h"

namespace dravo::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::RedisServer;

constexpr std::chrono::milliseconds kLease = 900ms;  // renewals every 300 ms

// The terms' work as the tests see it.
struct Terms {
  int started = 0;
  int running = 0;
  int most_running = 0;
  Clock::time_point last_started{};
  Clock::time_point last_ended{};
};

// Leader work like a ticker loop whose transfer cannot be cancelled: each of
// its waits runs to its end, and only the wait after it sees the cancellation.
Task<void> SlowToEnd(Terms& terms) {
  terms.started++;
  terms.running++;
  terms.most_running = std::max(terms.most_running, terms.running);
  terms.last_started = Clock::now();
  struct Ended {
    Terms& terms;
    ~Ended() {
      terms.running--;
      terms.last_ended = Clock::now();
    }
  } ended{terms};
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(2500ms);
    co_await timer.async_wait(
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  }
}

Task<bool> Eventually(std::function<bool()> cond, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (!cond()) {
    if (Clock::now() > end) co_return false;
    co_await runtime::Sleep(10ms);
  }
  co_return true;
}

#define CO_ASSERT_TRUE(cond)            \
  do {                                  \
    if (!(cond)) {                      \
      ADD_FAILURE() << "false: " #cond; \
      co_return;                        \
    }                                   \
  } while (0)

class AppLeadershipTest : public ::testing::Test {
 protected:
  Task<std::unique_ptr<Leadership>> Lead(SpawnLeaderWork spawn) {
    auto client =
        std::make_shared<redis::Client>(server_.address(), "", 0, redis::Timeouts{300ms, 300ms});
    auto [leadership, err] = co_await Leadership::Start(client, lease::Settings{true, kLease}, "me",
                                                        std::move(spawn), [this] { taken_++; });
    EXPECT_FALSE(err);
    co_return std::move(leadership);
  }

  RedisServer server_;
  int taken_ = 0;
};

TEST_F(AppLeadershipTest, ALeaseLostAndWonBackWithinASecondRunsOneTermAtATime) {
  Terms terms;
  runtime::RunUntilDone([&]() -> Task<void> {
    auto leadership = co_await Lead(
        [&terms](runtime::StopGroup& term, lease::Fence) { term.Spawn(SlowToEnd(terms)); });
    CO_ASSERT_TRUE(co_await Eventually([&] { return terms.started == 1; }, 3s));

    // Another instance holds the lease for a moment: the renewal is refused,
    // the term is stopped, and the lease is won back within a second.
    server_.Cli({"SET", lease::kLeaderKey, "other", "PX", "400"});
    const auto lost = Clock::now();
    CO_ASSERT_TRUE(co_await Eventually(
        [&] {
          return server_.Cli({"GET", lease::kLeaderKey}) == "me";
        },
        1s));
    EXPECT_LT(Clock::now() - lost, 1s);

    // The first term's work was still finishing its wait: the second began
    // only after it had ended, so two never ran at once.
    CO_ASSERT_TRUE(co_await Eventually([&] { return terms.started == 2; }, 6s));
    EXPECT_EQ(terms.most_running, 1);
    EXPECT_GE(terms.last_started, terms.last_ended);
    EXPECT_EQ(taken_, 0);

    leadership->StepAside();
    co_await leadership->Leave();
    EXPECT_EQ(terms.running, 0);
    EXPECT_EQ(server_.Cli({"EXISTS", lease::kLeaderKey}), "0");
    EXPECT_EQ(server_.Cli({"EXISTS", lease::AliveKey("me")}), "0");
  }());
}

TEST_F(AppLeadershipTest, ANewLeaderJudgesNoInstanceDeadBeforeAHeartbeatLife) {
  // An instance whose heartbeat lapsed while nobody led, with a request open.
  const std::string list = candle::ProcessingListName("quiet");
  server_.Cli({"SADD", lease::kInstancesKey, "quiet"});
  server_.Cli({"LPUSH", list, "r1"});
  const lease::Timing timing{kLease};
  ::testing::internal::CaptureStderr();
  runtime::RunUntilDone([&]() -> Task<void> {
    Clock::time_point led{};
    auto leadership =
        co_await Lead([&led](runtime::StopGroup&, lease::Fence) { led = Clock::now(); });
    CO_ASSERT_TRUE(co_await Eventually([&] { return led != Clock::time_point{}; }, 3s));
    // The work starts at the next whole second after the lease was won.
    const auto won = led - 1s;
    co_await runtime::Sleep(won + timing.HeartbeatLife() - 300ms - Clock::now());
    EXPECT_EQ(server_.Cli({"LLEN", list}), "1");
    EXPECT_EQ(server_.Cli({"LLEN", "restQueue"}), "0");
    // Beaten meanwhile, it would have kept its list; it did not, so it goes back.
    CO_ASSERT_TRUE(co_await Eventually(
        [&] {
          return server_.Cli({"LLEN", "restQueue"}) == "1";
        },
        2s));
    EXPECT_GE(Clock::now() - won, timing.HeartbeatLife() - 300ms);
    // The reclaim says what it moved before it takes the instance out of the
    // set: once it is out, the line is written, and stepping aside cannot cut it.
    CO_ASSERT_TRUE(co_await Eventually(
        [&] {
          return server_.Cli({"SISMEMBER", lease::kInstancesKey, "quiet"}) == "0";
        },
        5s));
    leadership->StepAside();
    co_await leadership->Leave();
  }());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("has no heartbeat"), std::string::npos) << err;
}

}  // namespace
}  // namespace dravo::app
