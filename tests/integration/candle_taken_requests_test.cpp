// The taken requests: the processing list going back to the queue oldest first, and the
// backlog that holds the consumer back while it is full.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <memory>
#include <string>

#include "candle/consumer.h"
#include "candle/rest_queue.h"
#include "candle/taken_requests.h"
#include "redis/client.h"
#include "runtime/runtime.h"
#include "support/redis_server.h"

namespace dravo::candle {
namespace {

using namespace std::chrono_literals;

TEST(TakenRequests, ProcessingListGoesBackToTheTailOldestFirst) {
  EXPECT_EQ(ProcessingListName("host-1"), "restQueue|processing|host-1");
  testing::RedisServer server;
  redis::Client client(server.address(), "", 0);
  const std::string processing = ProcessingListName("t");
  // Taken in the order r0, r1, ... (each at the head), while "waiting" is still queued; more
  // than one round of moves. Every 50th element is longer than the bound of 300 bytes: it
  // goes to the refused list, newest first, instead.
  server.Cli({"LPUSH", kRestQueue, "waiting"});
  std::string expected = "waiting";
  for (int i = 0; i < 250; ++i) {
    const std::string element = i % 50 == 7 ? std::string(301 + i, 'L') : "r" + std::to_string(i);
    server.Cli({"LPUSH", processing, element});
  }
  for (int i = 249; i >= 0; --i) {
    if (i % 50 != 7) expected += "\nr" + std::to_string(i);
  }
  std::pair<int64_t, Err> returned;
  runtime::RunUntilDone(
      [&]() -> Task<void> { returned = co_await ReturnToQueue(client, processing, 300); }());
  EXPECT_EQ(returned.first, 245);
  EXPECT_FALSE(returned.second);
  // The consumer takes from the right: r0 first, then r1, ..., then what was waiting.
  EXPECT_EQ(server.Cli({"LRANGE", kRestQueue, "0", "-1"}), expected);
  EXPECT_EQ(server.Cli({"EXISTS", processing}), "0");
  EXPECT_EQ(server.Cli({"EVAL",
                        "local out = {} for _, e in ipairs(redis.call('LRANGE', KEYS[1], 0, -1)) "
                        "do out[#out + 1] = #e end return out",
                        "1", kRefusedList}),
            "308\n358\n408\n458\n508");  // the one refused last first

  server.Stop();
  runtime::RunUntilDone(
      [&]() -> Task<void> { returned = co_await ReturnToQueue(client, processing, 300); }());
  EXPECT_EQ(returned.first, 0);
  EXPECT_TRUE(returned.second);
}

// A removal the server refuses keeps the request open, says so on standard
// error and is tried again; the request ends once the server lets it go.
TEST(TakenRequests, ARefusedRemovalIsReportedAndTriedAgainUntilItGoes) {
  using namespace asio::experimental::awaitable_operators;
  testing::RedisServer server;
  const std::string processing = ProcessingListName("t");
  server.Cli({"LPUSH", processing, "r1"});
  server.Cli({"ACL", "SETUSER", "default", "-lrem"});
  auto core = std::make_shared<Core>();
  core->RedisCli = std::make_shared<redis::Client>(server.address(), "", 0);
  auto taken = std::make_shared<TakenRequests>(processing, 10);
  taken->Opened("r1");
  bool refused = false;
  // Lets the removal through once the server has refused it.
  auto allow_after_refusal = [&]() -> Task<void> {
    for (int i = 0; i < 200 && !refused; ++i) {
      refused = server.Cli({"INFO", "commandstats"}).find("rejected_calls=1") != std::string::npos;
      if (!refused) co_await runtime::Sleep(50ms);
    }
    server.Cli({"ACL", "SETUSER", "default", "+lrem"});
  };
  ::testing::internal::CaptureStderr();
  runtime::RunUntilDone(
      [&]() -> Task<void> { co_await (EndRequest(core, taken, "r1") && allow_after_refusal()); }());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(refused);
  EXPECT_EQ(taken->open(), 0);
  EXPECT_EQ(server.Cli({"LLEN", processing}), "0");
  EXPECT_NE(err.find("removing an ended request from restQueue|processing|t failed, it stays "
                     "open and is tried again every 1s: NOPERM"),
            std::string::npos)
      << err;
}

Task<void> NoteRoom(TakenRequests& taken, std::vector<std::string>& log) {
  co_await taken.WaitForRoom();
  log.push_back("room");
}

TEST(TakenRequests, AFullBacklogWaitsUntilARequestEnds) {
  TakenRequests taken("p", 2);
  std::vector<std::string> log;
  runtime::RunUntilDone([&]() -> Task<void> {
    taken.Opened("a");
    taken.Opened("b");
    runtime::Spawn(NoteRoom(taken, log));
    EXPECT_FALSE(co_await taken.WaitNoneOpen(runtime::Monotonic() + 20ms));
    EXPECT_TRUE(log.empty());
    taken.Ended("a");
    co_await runtime::Sleep(1ms);
    EXPECT_EQ(log, std::vector<std::string>{"room"});
    taken.Ended("b");
    EXPECT_TRUE(co_await taken.WaitNoneOpen(runtime::Monotonic() + 1s));
  }());
  EXPECT_EQ(taken.open(), 0);
  EXPECT_EQ(taken.ended(), 2);
}

// Requests are taken only while the rows waiting for the shipper, with a page more for the
// next request, fit in the budget; one request is always let in.
TEST(TakenRequests, RowsWaitingForTheShipperBoundTheOpenRequests) {
  EXPECT_EQ(ExpectedRows(""), kAssumedRows);
  EXPECT_EQ(ExpectedRows("40"), 40);
  EXPECT_EQ(ExpectedRows("1000"), kMostRowsPerAnswer);
  EXPECT_EQ(ExpectedRows("0"), kAssumedRows);
  EXPECT_EQ(ExpectedRows("12x"), kAssumedRows);
  EXPECT_EQ(RowBudget(std::chrono::seconds(10), 50ms), 200);
  EXPECT_EQ(RowBudget(std::chrono::seconds(0), 50ms), 0);

  auto taken = std::make_shared<TakenRequests>("p", 1000, 150);
  std::vector<std::string> log;
  runtime::RunUntilDone([&]() -> Task<void> {
    // A budget below a page still lets the first request in.
    auto tiny = std::make_shared<TakenRequests>("q", 1000, 10);
    co_await tiny->WaitForRoom();
    taken->Opened("a");
    RowsCounted a(taken, 50);
    co_await taken->WaitForRoom();  // 50 + 100 fit in 150
    taken->Opened("b");
    RowsCounted b(taken, 50);
    EXPECT_EQ(taken->rows_waiting(), 100);
    runtime::Spawn(NoteRoom(*taken, log));
    co_await runtime::Sleep(5ms);
    EXPECT_TRUE(log.empty());
    a.Set(49);  // the shipper took one row: still no room
    co_await runtime::Sleep(5ms);
    EXPECT_TRUE(log.empty());
    a.Set(0);
    co_await runtime::Sleep(5ms);
    EXPECT_EQ(log, std::vector<std::string>{"room"});
    { RowsCounted moved = std::move(b); }
    EXPECT_EQ(taken->rows_waiting(), 0);
  }());
}

Task<void> StoreFor(TakenRequests& taken, std::chrono::milliseconds d) {
  EXPECT_TRUE(taken.BeginStore());
  co_await runtime::Sleep(d);
  taken.EndStore();
}

// Closing the storage waits for the rows already storing, and no row begins after it.
TEST(TakenRequests, ClosingTheStorageWaitsForRowsBegunAndAdmitsNoMore) {
  TakenRequests taken("p", 2);
  runtime::RunUntilDone([&]() -> Task<void> {
    runtime::Spawn(StoreFor(taken, 50ms));
    const auto began = runtime::Monotonic();
    co_await taken.CloseStorage(began + 5s);
    const auto waited = runtime::Monotonic() - began;
    EXPECT_GE(waited, 45ms);
    EXPECT_LT(waited, 2s);
    EXPECT_FALSE(taken.BeginStore());
  }());
  TakenRequests stuck("p", 2);
  runtime::RunUntilDone([&]() -> Task<void> {
    EXPECT_TRUE(stuck.BeginStore());
    const auto began = runtime::Monotonic();
    co_await stuck.CloseStorage(began + 100ms);
    EXPECT_GE(runtime::Monotonic() - began, 95ms) << "bounded by its deadline";
  }());
}

// A lost reply of a blocking move leaves an element in the processing list that the
// consumer never took; only such surplus elements go back, each copy counted.
TEST(TakenRequests, OnlyElementsTheConsumerDidNotTakeGoBack) {
  testing::RedisServer server;
  redis::Client client(server.address(), "", 0);
  TakenRequests taken(ProcessingListName("t"), 10);
  taken.Opened("open");
  taken.Opened("twice");
  for (const char* element : {"open", "twice", "twice", "lost"}) {
    server.Cli({"LPUSH", taken.processing_list(), element});
  }
  server.Cli({"LPUSH", kRestQueue, "waiting"});
  std::pair<int64_t, Err> returned;
  runtime::RunUntilDone(
      [&]() -> Task<void> { returned = co_await ReturnUnknown(client, taken); }());
  EXPECT_FALSE(returned.second);
  EXPECT_EQ(returned.first, 2);
  // What went back is served next; what is open stays where it is.
  const std::string queue = server.Cli({"LRANGE", kRestQueue, "0", "-1"});
  EXPECT_TRUE(queue == "waiting\nlost\ntwice" || queue == "waiting\ntwice\nlost") << queue;
  EXPECT_EQ(server.Cli({"LRANGE", taken.processing_list(), "0", "-1"}), "twice\nopen");

  taken.Ended("open");
  taken.Ended("twice");
  runtime::RunUntilDone(
      [&]() -> Task<void> { returned = co_await ReturnUnknown(client, taken); }());
  EXPECT_EQ(returned.first, 2);
  EXPECT_EQ(server.Cli({"EXISTS", taken.processing_list()}), "0");
}

}  // namespace
}  // namespace dravo::candle

namespace dravo::candle {
namespace {

// Elements over the bound leave the processing list for the refused list, unread here,
// kept to the newest kRefusedKept; then the list is read in pages for what nobody took.
TEST(TakenRequests, LongElementsAreRefusedInRedisAndTheRestIsReadInPages) {
  testing::RedisServer server;
  redis::Client client(server.address(), "", 0);
  TakenRequests taken(ProcessingListName("t"), 1000, kNoRowBudget, 256);
  for (int i = 0; i < kRefusedKept; ++i) server.Cli({"RPUSH", kRefusedList, "old"});
  for (int i = 0; i < 250; ++i) {
    const std::string element = "e" + std::to_string(i);
    server.Cli({"LPUSH", taken.processing_list(), element});
    if (i % 2 == 0) taken.Opened(element);
    if (i % 100 == 0) server.Cli({"LPUSH", taken.processing_list(), std::string(257 + i, 'L')});
  }
  std::pair<int64_t, Err> refused, returned;
  runtime::RunUntilDone([&]() -> Task<void> {
    refused = co_await RefuseOversized(client, taken.processing_list(), 256);
    returned = co_await ReturnUnknown(client, taken);
  }());
  EXPECT_FALSE(refused.second);
  EXPECT_EQ(refused.first, 3);
  EXPECT_FALSE(returned.second);
  EXPECT_EQ(returned.first, 125);  // the odd ones, never opened
  EXPECT_EQ(server.Cli({"LLEN", taken.processing_list()}), "125");
  EXPECT_EQ(server.Cli({"LLEN", kRestQueue}), "125");
  EXPECT_EQ(server.Cli({"LLEN", kRefusedList}), std::to_string(kRefusedKept));
  EXPECT_EQ(server.Cli({"LINDEX", kRefusedList, std::to_string(kRefusedKept - 1)}), "old");
  EXPECT_EQ(server.Cli({"EVAL", "return #redis.call('LINDEX', KEYS[1], 0)", "1", kRefusedList}),
            "257");  // the one refused last
}

}  // namespace
}  // namespace dravo::candle
