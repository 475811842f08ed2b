// The Redis client's connections against a real redis-server: the greeting
// (AUTH, SELECT), reconnection on demand, failures and time-outs, many tasks
// on one client, blocking pops on connections of their own, and one
// connection's reading, waiting and ending.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "diag/line.h"
#include "redis/client.h"
#include "redis/connection.h"
#include "runtime/runtime.h"
#include "runtime/stop.h"
#include "support/redis_server.h"

namespace dravo::redis {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::RedisServer;

// Tasks started with Spawn are named lambdas that outlive the loop run: the
// closure of a temporary lambda would be gone when its coroutine resumes.

// Polls `cond` on the loop until it holds or `limit` passes.
Task<bool> Eventually(std::function<bool()> cond, std::chrono::milliseconds limit = 2s) {
  // The deadline is fixed once, at the call. `cond` is tested before the clock, so it runs at
  // least once, and a condition that came true during the last sleep still counts even if the
  // limit has passed by then.
  auto deadline = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() >= deadline) co_return false;
    // The sleep hands the loop to the other tasks. Without it a condition that waits for a spawned
    // task's flag could never change.
    co_await runtime::Sleep(5ms);
  }
  co_return true;
}

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// scanned. An empty prefix matches every text, which the case tables below use for "no demand on
// this end".
bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

// The length is compared first because the subtraction is unsigned and would wrap for a text
// shorter than the suffix. An empty suffix matches every text.
bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A field of the server's INFO text, such as blocked_clients.
int InfoField(const RedisServer& server, const std::string& name) {
  // INFO gives one `name:value` per line. The colon is part of the match, so a longer field name
  // with the same beginning is not taken, and `stoi` stops at the first character after the
  // digits, such as a carriage return.
  std::istringstream info(server.Cli({"INFO", "clients"}));
  std::string line;
  while (std::getline(info, line)) {
    if (StartsWith(line, name + ":")) return std::stoi(line.substr(name.size() + 1));
  }
  // No count is ever -1, so a missing field fails a comparison with an expected count, and a poll
  // goes on until its limit.
  return -1;
}

TEST(RedisClient, PingAnswersPong) {
  RedisServer server;
  Client client(server.address(), "", 0);
  EXPECT_EQ(client.address(), server.address());
  // The lambda here may be a temporary, unlike those given to Spawn: it lives to the end of the
  // full expression, and that includes the whole run of the loop.
  runtime::RunUntilDone([&]() -> Task<void> {
    auto pong = co_await client.Ping();
    EXPECT_FALSE(pong.err) << diag::Operand(pong.err);
    EXPECT_EQ(pong.value, "PONG");
  }());
}

// Neither a server nor a run of the loop is needed here, since the address is settled when the
// client is made.
TEST(RedisClient, EmptyAddressMeansTheLocalDefaultPort) {
  EXPECT_EQ(Client("", "", 0).address(), "127.0.0.1:6379");
}

TEST(RedisClient, PasswordIsCheckedOnConnect) {
  RedisServer server("s3cret");
  struct Case {
    std::string password;
    std::string want_error_prefix;  // empty: PONG
  } cases[] = {
      {"s3cret", ""},
      {"wrong", "WRONGPASS invalid username-password pair"},
      {"", "NOAUTH Authentication required."},
  };
  // The password is fixed when a client is made, so each case has a client of its own and with it
  // a fresh connection and greeting.
  for (const auto& c : cases) {
    Client client(server.address(), c.password, 0);
    runtime::RunUntilDone([&]() -> Task<void> {
      auto pong = co_await client.Ping();
      if (c.want_error_prefix.empty()) {
        EXPECT_FALSE(pong.err) << diag::Operand(pong.err);
        EXPECT_EQ(pong.value, "PONG");
      } else {
        // A prefix is enough because the server's WRONGPASS text goes on after the part given.
        // With the empty password no AUTH is sent, and it is the PING itself that the server
        // refuses with NOAUTH.
        EXPECT_TRUE(StartsWith(diag::Operand(pong.err), c.want_error_prefix))
            << c.password << ": " << diag::Operand(pong.err);
      }
    }());
  }
}

TEST(RedisClient, DatabaseIndexIsSelectedAfterAuth) {
  RedisServer server("pw");
  // The last argument puts the member into database 2, while the key in database 0 stays absent.
  // The same ZRANGE therefore tells the two databases apart.
  ASSERT_EQ(server.Cli({"ZADD", "tickersList|sortedSet", "1", "BTC-USDT"}, 2), "1");
  Client in_db2(server.address(), "pw", 2);
  Client in_db0(server.address(), "pw", 0);
  Client out_of_range(server.address(), "pw", 99);
  runtime::RunUntilDone([&]() -> Task<void> {
    auto db2 = co_await in_db2.ZRange("tickersList|sortedSet", 0, 4);
    EXPECT_FALSE(db2.err) << diag::Operand(db2.err);
    EXPECT_EQ(db2.value, std::vector<std::string>{"BTC-USDT"});
    auto db0 = co_await in_db0.ZRange("tickersList|sortedSet", 0, 4);
    EXPECT_TRUE(db0.value.empty());
    auto bad = co_await out_of_range.Ping();
    // PING cannot cause this error itself: it is the answer to the SELECT of the greeting, handed
    // to the command that needed the connection.
    EXPECT_EQ(diag::Operand(bad.err), "ERR DB index is out of range");
  }());
}

TEST(RedisClient, ClientMadeWhileServerIsDownWorksOnceItIsUp) {
  RedisServer server;
  // The address must stay the same over Stop and Start, since the client is given it only once,
  // below.
  server.Stop();
  Client client(server.address(), "", 0);
  runtime::RunUntilDone([&]() -> Task<void> {
    auto down = co_await client.Ping();
    EXPECT_EQ(diag::Operand(down.err),
              "dial tcp " + server.address() + ": connect: connection refused");
    server.Start();
    // Nothing tells the client that the server is back. The failed dial must leave no lasting
    // state, so that the next command simply dials again.
    auto up = co_await client.Ping();
    EXPECT_FALSE(up.err) << diag::Operand(up.err);
    EXPECT_EQ(up.value, "PONG");
  }());
}

TEST(RedisClient, ReconnectsWithAuthAndSelectAfterTheServerRestarts) {
  RedisServer server("pw");
  // Both a password and a database other than 0 are set so that a reconnection that left out
  // either step would show: without AUTH the ZRANGE below would be refused, without SELECT it
  // would look in database 0 and find nothing.
  Client client(server.address(), "pw", 3);
  runtime::RunUntilDone([&]() -> Task<void> {
    EXPECT_FALSE((co_await client.Ping()).err);
    server.Stop();
    auto lost = co_await client.Ping();
    EXPECT_TRUE(lost.err);
    server.Start();
    // Written only after the restart, and into database 3, so the client can read the member only
    // through a new connection with the full greeting. The answer 1 also says that the member was
    // not there before.
    EXPECT_EQ(server.Cli({"ZADD", "z", "1", "m"}, 3), "1");
    auto again = co_await client.ZRange("z", 0, -1);
    EXPECT_FALSE(again.err) << diag::Operand(again.err);
    EXPECT_EQ(again.value, std::vector<std::string>{"m"});
  }());
}

TEST(RedisClient, SocketFailureCompletesEveryWaitingCommandPromptly) {
  RedisServer server;
  Client client(server.address(), "", 0);
  std::vector<std::string> errors;
  bool pop_done = false;
  Err pop_err;
  auto pop = [&]() -> Task<void> {
    auto popped = co_await client.BLMove("restQueue", "taken", End::kRight, End::kLeft, 0, 1024);
    pop_err = popped.err;
    pop_done = true;
  };
  auto ping = [&]() -> Task<void> {
    auto pong = co_await client.Ping();
    errors.push_back(diag::Operand(pong.err));
  };
  runtime::RunUntilDone([&]() -> Task<void> {
    EXPECT_FALSE((co_await client.Ping()).err);
    runtime::Spawn(pop());
    EXPECT_TRUE(co_await Eventually([&] { return InfoField(server, "blocked_clients") == 1; }));
    // Held by the paused server, the commands are waiting when it dies.
    EXPECT_EQ(server.Cli({"CLIENT", "PAUSE", "10000"}), "OK");
    for (int i = 0; i < 20; i++) runtime::Spawn(ping());
    co_await runtime::Sleep(50ms);
    EXPECT_TRUE(errors.empty());
    auto stopped = Clock::now();
    server.Stop();
    EXPECT_TRUE(co_await Eventually([&] { return errors.size() == 20 && pop_done; }, 1s));
    EXPECT_LT(Clock::now() - stopped, 1s);
  }());
  ASSERT_EQ(errors.size(), 20u);
  for (const auto& e : errors) EXPECT_EQ(e, errors[0]);
  EXPECT_NE(errors[0], "<nil>");
  EXPECT_TRUE(pop_err) << "the pop must fail when its connection drops";
}

// The addresses of the server's connections, but for the one that asks.
std::set<std::string> ClientAddresses(const RedisServer& server) {
  // CLIENT LIST gives one line per connection, made of `key=value` fields parted by spaces. The
  // address contains the client's port, so a new connection can be told from the one it replaces.
  std::istringstream list(server.Cli({"CLIENT", "LIST"}));
  std::set<std::string> addresses;
  for (std::string line; std::getline(list, line);) {
    // The connection that asks is the one whose latest command is the CLIENT LIST itself.
    if (line.find(" cmd=client|list") != std::string::npos) continue;
    std::istringstream fields(line);
    for (std::string field; fields >> field;) {
      // The match is on the start of the field, so `laddr=`, the server's own end, is not taken.
      // The 5 is the length of "addr=".
      if (StartsWith(field, "addr=")) addresses.insert(field.substr(5));
    }
  }
  return addresses;
}

TEST(RedisClient, TimedOutCommandEndsItsConnectionAndTheNextCommandDialsAnew) {
  RedisServer server;
  ASSERT_EQ(server.Cli({"SET", "a", "old"}), "OK");
  ASSERT_EQ(server.Cli({"ZADD", "z", "1", "m"}), "1");
  Client client(server.address(), "", 0, Timeouts{.connect = 1s, .command = 400ms});
  std::string behind;
  auto ping_behind = [&]() -> Task<void> { behind = diag::Operand((co_await client.Ping()).err); };
  runtime::RunUntilDone([&]() -> Task<void> {
    EXPECT_FALSE((co_await client.Ping()).err);
    const std::set<std::string> before = ClientAddresses(server);
    EXPECT_EQ(before.size(), 1u);
    // The server holds every command for 600 ms: the GETSET times out at
    // 400 ms, and so does the PING queued behind it on the same connection.
    EXPECT_EQ(server.Cli({"CLIENT", "PAUSE", "600"}), "OK");
    runtime::Spawn(ping_behind());
    auto late = co_await client.GetSet("a", "new");
    std::string message = diag::Operand(late.err);
    // The client's local port is not known beforehand, so the message is checked in two halves
    // around it.
    EXPECT_TRUE(StartsWith(message, "read tcp 127.0.0.1:")) << message;
    EXPECT_TRUE(EndsWith(message, "->" + server.address() + ": i/o timeout")) << message;
    // The PING gets only 100 ms more: it has to end with the GETSET or right after it. The equal
    // message, local port included, shows that both were on the same connection.
    EXPECT_TRUE(co_await Eventually([&] { return !behind.empty(); }, 100ms));
    EXPECT_EQ(behind, message);
    // The next command goes on a new connection, and no late reply is taken for its own.
    auto members = co_await client.ZRange("z", 0, -1);
    // Sent about 400 ms into the 600 ms pause, the ZRANGE waits some 200 ms for its answer, which
    // is within its own 400 ms. An "old" left over from the GETSET would show here as a wrong
    // reply.
    EXPECT_FALSE(members.err) << diag::Operand(members.err);
    EXPECT_EQ(members.value, std::vector<std::string>{"m"});
    const std::set<std::string> after = ClientAddresses(server);
    // One address means that the old connection is gone from the server too, not merely unused by
    // the client.
    EXPECT_EQ(after.size(), 1u);
    EXPECT_NE(after, before) << "the timed-out connection must be replaced";
  }());
}

TEST(RedisClient, SilentServerCannotHangACommand) {
  // A listener that never answers: the kernel accepts the connection, nobody reads it.
  asio::ip::tcp::acceptor silent(runtime::Loop(), {asio::ip::make_address("127.0.0.1"), 0});
  // Port 0 let the kernel choose a free port, which is read back here.
  std::string address = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  struct Case {
    std::string password;
    std::string want_prefix, want_suffix;
  } cases[] = {
      // Without a greeting the connection is up at once; the command times out.
      {"", "read tcp 127.0.0.1:", "->" + address + ": i/o timeout"},
      // The AUTH of the greeting is never answered: the connect time-out.
      {"pw", "dial tcp " + address + ": i/o timeout", ""},
  };
  for (const auto& c : cases) {
    Client client(address, c.password, 0, Timeouts{.connect = 200ms, .command = 200ms});
    runtime::RunUntilDone([&]() -> Task<void> {
      auto start = Clock::now();
      auto pong = co_await client.Ping();
      std::string message = diag::Operand(pong.err);
      // The second case has its whole text in the prefix and leaves the suffix empty, since a
      // failed dial names no local port.
      EXPECT_TRUE(StartsWith(message, c.want_prefix) && EndsWith(message, c.want_suffix))
          << message;
      // Two seconds are ten times the 200 ms time-outs, enough to tell a time-out on a slow
      // machine from a hang.
      EXPECT_LT(Clock::now() - start, 2s);
    }());
  }
}

TEST(RedisClient, AnswerPastTheBoundsIsAProtocolErrorThatEndsTheConnection) {
  // A server that announces an array of 777,777,771 elements to a PING.
  asio::ip::tcp::acceptor hostile(runtime::Loop(), {asio::ip::make_address("127.0.0.1"), 0});
  std::string address = "127.0.0.1:" + std::to_string(hostile.local_endpoint().port());
  constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
  bool hung_up = false;
  auto serve = [&]() -> Task<void> {
    auto [ec, peer] = co_await hostile.async_accept(kAsTuple);
    if (ec) co_return;
    char buf[256];
    co_await peer.async_read_some(asio::buffer(buf), kAsTuple);
    const std::string answer = "*777777771\r\n";
    co_await asio::async_write(peer, asio::buffer(answer), kAsTuple);
    for (int reads = 0; reads < 100; reads++) {
      auto [read_ec, n] = co_await peer.async_read_some(asio::buffer(buf), kAsTuple);
      if (read_ec) break;
    }
    hung_up = true;
  };
  Client client(address, "", 0, Timeouts{.connect = 1s, .command = 1s});
  runtime::RunUntilDone([&]() -> Task<void> {
    runtime::Spawn(serve());
    auto pong = co_await client.Ping();
    EXPECT_EQ(diag::Operand(pong.err),
              "redis: protocol error: array reply, which the command does not answer");
    EXPECT_TRUE(co_await Eventually([&] { return hung_up; }, 500ms));
  }());
}

TEST(RedisClient, ManyTasksShareOnePipelinedConnection) {
  RedisServer server;
  Client client(server.address(), "", 0);
  constexpr int kTasks = 300;
  int finished = 0;
  // Each task uses keys and values made from its own number, so a reply that went to another task
  // shows: task 7 must get "v7" back from its GETSET, and no other task ever stores that.
  auto work = [&](int i) -> Task<void> {
    std::string n = std::to_string(i);
    EXPECT_FALSE(co_await client.Set("k" + n, "v" + n, 0));
    auto old = co_await client.GetSet("k" + n, "w" + n);
    EXPECT_EQ(old.value, "v" + n) << diag::Operand(old.err);
    // The score is the task's number, so the final order does not depend on which task ran first.
    // By name alone "m10" would come before "m2".
    auto added = co_await client.ZAdd("z", i, "m" + n);
    EXPECT_EQ(added.value, 1) << diag::Operand(added.err);
    // Only the size is checked: which member has the lowest score at this moment depends on how
    // far the other tasks are, but the task's own member is surely there.
    auto head = co_await client.ZRange("z", 0, 0);
    EXPECT_EQ(head.value.size(), 1u) << diag::Operand(head.err);
    finished++;
  };
  runtime::RunUntilDone([&]() -> Task<void> {
    for (int i = 0; i < kTasks; i++) runtime::Spawn(work(i));
    EXPECT_TRUE(co_await Eventually([&] { return finished == kTasks; }, 10s));
    auto all = co_await client.ZRange("z", 0, -1);
    std::vector<std::string> want;
    for (int i = 0; i < kTasks; i++) want.push_back("m" + std::to_string(i));
    EXPECT_EQ(all.value, want);
  }());
  // The client's one connection and the one that asks.
  EXPECT_EQ(InfoField(server, "connected_clients"), 2);
}

TEST(RedisClient, BlockingPopWaitsWithoutLimitWhileOtherCommandsFlow) {
  RedisServer server;
  // A command time-out far below the wait shows that none applies to the pop.
  Client client(server.address(), "", 0, Timeouts{.connect = 1s, .command = 300ms});
  bool popped = false;
  Result<std::optional<std::string>> result;
  auto pop = [&]() -> Task<void> {
    result = co_await client.BLMove("restQueue", "taken", End::kRight, End::kLeft, 0, 1024);
    popped = true;
  };
  runtime::RunUntilDone([&]() -> Task<void> {
    runtime::Spawn(pop());
    auto until = Clock::now() + 2100ms;
    int pings = 0;
    while (Clock::now() < until) {
      auto pong = co_await client.Ping();
      EXPECT_EQ(pong.value, "PONG") << diag::Operand(pong.err);
      pings++;
      co_await runtime::Sleep(50ms);
    }
    EXPECT_GE(pings, 20);
    EXPECT_FALSE(popped);
    EXPECT_EQ(InfoField(server, "blocked_clients"), 1);
    EXPECT_FALSE(co_await client.LPush("restQueue", "{\"instId\":\"BTC-USDT\"}"));
    EXPECT_TRUE(co_await Eventually([&] { return popped; }, 1s));
  }());
  EXPECT_FALSE(result.err) << diag::Operand(result.err);
  EXPECT_EQ(result.value, std::optional<std::string>("{\"instId\":\"BTC-USDT\"}"));
}

TEST(RedisClient, EachWaitingPopHasAConnectionOfItsOwnAndConnectionsAreReused) {
  RedisServer server;
  Client client(server.address(), "", 0);
  std::multiset<std::string> got;
  auto pop = [&]() -> Task<void> {
    auto r = co_await client.BLMove("q", "taken", End::kRight, End::kLeft, 0, 1024);
    got.insert(r.err ? r.err->message : r.value.value_or("(none)"));
  };
  runtime::RunUntilDone([&]() -> Task<void> {
    EXPECT_FALSE((co_await client.Ping()).err);
    for (int round = 0; round < 2; round++) {
      for (int i = 0; i < 3; i++) runtime::Spawn(pop());
      EXPECT_TRUE(co_await Eventually([&] { return InfoField(server, "blocked_clients") == 3; }));
      // The shared connection, one per waiting pop (the same ones in the
      // second round), and the one that asks.
      EXPECT_EQ(InfoField(server, "connected_clients"), 5) << "round " << round;
      for (int i = 0; i < 3; i++) {
        EXPECT_FALSE(co_await client.LPush("q", "e" + std::to_string(round * 3 + i)));
      }
      EXPECT_TRUE(co_await Eventually([&] { return got.size() == 3u * (round + 1); }));
    }
  }());
  EXPECT_EQ(got, (std::multiset<std::string>{"e0", "e1", "e2", "e3", "e4", "e5"}));
}

TEST(RedisClient, CommandsQueuedBeforeAnyIsAwaitedEachGetTheirOwnReplyInOrder) {
  RedisServer server;
  Client client(server.address(), "", 0);
  runtime::RunUntilDone([&]() -> Task<void> {
    // Queued in one turn of the loop, they travel together; the error reply
    // in the middle reaches only its own command.
    Task<Err> set = client.Set("k", "v1", 0);
    Task<Err> push = client.LPush("k", "x");
    Task<Result<std::string>> getset = client.GetSet("k", "v2");
    Task<Result<int64_t>> zadd = client.ZAdd("k", 1, "m");
    Task<Err> expire = client.Expire("k", 100);
    // The replies are collected only now, after all five calls were made. A Task is moved into its
    // `co_await`, so each is awaited once.
    EXPECT_FALSE(co_await std::move(set));
    const Err pushed = co_await std::move(push);
    EXPECT_TRUE(StartsWith(diag::Operand(pushed), "WRONGTYPE ")) << diag::Operand(pushed);
    const Result<std::string> old = co_await std::move(getset);
    EXPECT_FALSE(old.err) << diag::Operand(old.err);
    // The key still holds the string of the SET, since the LPUSH in between failed on the wrong
    // type and changed nothing. The GETSET returns "v1" and leaves "v2".
    EXPECT_EQ(old.value, "v1");
    const Result<int64_t> added = co_await std::move(zadd);
    EXPECT_TRUE(StartsWith(diag::Operand(added.err), "WRONGTYPE ")) << diag::Operand(added.err);
    EXPECT_FALSE(co_await std::move(expire));
  }());
  EXPECT_EQ(server.Cli({"GET", "k"}), "v2");
  // A key without an expiry gives -1. The expiry asked for is 100 s, so 90 allows for a slow run.
  // The EXPIRE has to come after the GETSET, which clears an expiry as SET does.
  EXPECT_GT(std::stoll(server.Cli({"TTL", "k"})), 90);
}

// One connection of its own, as the pool opens them.
std::shared_ptr<Connection> OpenConnection(const RedisServer& server,
                                           bool learn_client_id = false) {
  ConnectionSettings settings;
  settings.address = server.address();
  settings.connect_timeout = 2s;
  settings.learn_client_id = learn_client_id;
  // Open is not awaited: the tests issue commands on the returned connection straight away.
  return Connection::Open(std::move(settings));
}

// PING, encoded.
const std::string kPing = EncodeCommand(std::vector<std::string>{"PING"});

// A reply as text: a status or string as it is, an error as its message.
std::string ReplyText(const Parsed& answer) {
  // The error is looked at first, and the reply is read only when there is none. The length is
  // passed on so that zero bytes within a string are kept. Replies without text, such as integers
  // and arrays, are not meant for this helper.
  if (answer.err) return answer.err->message;
  return std::string(answer.reply->str, answer.reply->len);
}

TEST(RedisConnection, ServerClosingTheConnectionIsNoticedWithoutAnotherCommand) {
  RedisServer server;
  struct Case {
    std::string name;
    bool quit;  // QUIT: the reply and the close come together; otherwise a kill while idle
  } cases[] = {{"killed by another client", false}, {"quit", true}};
  for (const auto& c : cases) {
    auto connection = OpenConnection(server, /*learn_client_id=*/true);
    runtime::RunUntilDone([&]() -> Task<void> {
      EXPECT_EQ(ReplyText(co_await connection->Call(kPing, StatusReply(), 1s)), "PONG") << c.name;
      if (c.quit) {
        const std::vector<std::string> quit{"QUIT"};
        EXPECT_EQ(ReplyText(co_await connection->Call(EncodeCommand(quit), StatusReply(), 1s)),
                  "OK");
      } else {
        const std::string id = std::to_string(connection->client_id().value_or(-1));
        EXPECT_EQ(server.Cli({"CLIENT", "KILL", "ID", id}), "1");
      }
      EXPECT_TRUE(co_await Eventually([&] { return connection->broken(); })) << c.name;
      EXPECT_EQ(ReplyText(co_await connection->Call(kPing, StatusReply(), 1s)), "EOF") << c.name;
    }());
  }
}

TEST(RedisConnection, PipelinedRepliesManyTimesTheReadBufferEachReachTheirCommand) {
  RedisServer server;
  const std::string big(100 * 1024, 'x');
  ASSERT_EQ(server.Cli({"SET", "big", big}), "OK");
  auto connection = OpenConnection(server);
  runtime::RunUntilDone([&]() -> Task<void> {
    // Queued in one turn, they go out together and about 4 MB of replies
    // come back in one stream; a short reply between the long ones tells
    // whether any reply reached another command.
    constexpr int kPairs = 40;
    std::vector<Task<Parsed>> calls;
    for (int i = 0; i < kPairs; i++) {
      const std::vector<std::string> get{"GET", "big"}, echo{"ECHO", std::to_string(i)};
      calls.push_back(connection->Call(EncodeCommand(get), BulkReply(1 << 20), 10s));
      calls.push_back(connection->Call(EncodeCommand(echo), BulkReply(1 << 20), 10s));
    }
    for (int i = 0; i < kPairs; i++) {
      EXPECT_EQ(ReplyText(co_await std::move(calls[2 * i])), big) << "GET " << i;
      EXPECT_EQ(ReplyText(co_await std::move(calls[2 * i + 1])), std::to_string(i));
    }
    EXPECT_TRUE(connection->idle());
    EXPECT_FALSE(connection->broken());
  }());
}

TEST(RedisConnection, ClosingEndsTheWaitersInTheOrderOfTheirCommands) {
  RedisServer server;
  auto connection = OpenConnection(server);
  std::vector<std::pair<int, std::string>> ended;
  auto wait = [&](int i, Task<Parsed> call) -> Task<void> {
    ended.emplace_back(i, ReplyText(co_await std::move(call)));
  };
  runtime::RunUntilDone([&]() -> Task<void> {
    EXPECT_EQ(ReplyText(co_await connection->Call(kPing, StatusReply(), 1s)), "PONG");
    // Held by the paused server, no reply comes before the close.
    EXPECT_EQ(server.Cli({"CLIENT", "PAUSE", "2000"}), "OK");
    constexpr int kWaiters = 5;
    for (int i = 0; i < kWaiters; i++) {
      runtime::Spawn(wait(i, connection->Call(kPing, StatusReply(), 10s)));
    }
    co_await runtime::Sleep(20ms);
    EXPECT_TRUE(ended.empty());
    connection->Close();
    EXPECT_TRUE(co_await Eventually([&] { return ended.size() == kWaiters; }));
    for (int i = 0; i < kWaiters; i++) {
      EXPECT_EQ(ended[i], std::make_pair(i, std::string("redis: client closed")));
    }
  }());
}

TEST(RedisConnection, CancelledWaitEndsTheConnection) {
  RedisServer server;
  struct Case {
    std::optional<std::chrono::milliseconds> timeout;
    std::string want_prefix, want_suffix;
  } cases[] = {
      // A blocking command would still be carried out later for nobody.
      {std::nullopt, "redis: wait cancelled", ""},
      // A command with a time-out ends as its time-out would.
      {10s, "read tcp 127.0.0.1:", "->" + server.address() + ": i/o timeout"},
  };
  for (const auto& c : cases) {
    auto connection = OpenConnection(server);
    std::string cancelled, behind;
    auto wait = [&]() -> Task<void> {
      const std::vector<std::string> pop{"BLPOP", "none", "0"};
      cancelled = ReplyText(co_await connection->Call(
          EncodeCommand(pop), BulkArrayReply(2, 1 << 20, 4 << 20), c.timeout));
    };
    auto wait_behind = [&]() -> Task<void> {
      behind = ReplyText(co_await connection->Call(kPing, StatusReply(), c.timeout));
    };
    runtime::RunUntilDone([&]() -> Task<void> {
      asio::cancellation_signal cancel;
      asio::co_spawn(runtime::Loop(), wait(),
                     asio::bind_cancellation_slot(cancel.slot(), [](std::exception_ptr) {}));
      runtime::Spawn(wait_behind());
      EXPECT_TRUE(co_await Eventually([&] { return InfoField(server, "blocked_clients") == 1; }));
      cancel.emit(asio::cancellation_type::terminal);
      EXPECT_TRUE(connection->broken());
      EXPECT_TRUE(co_await Eventually([&] { return !cancelled.empty() && !behind.empty(); }));
      EXPECT_TRUE(StartsWith(cancelled, c.want_prefix) && EndsWith(cancelled, c.want_suffix))
          << cancelled;
      EXPECT_EQ(behind, cancelled);
      EXPECT_TRUE(co_await Eventually([&] { return InfoField(server, "blocked_clients") == 0; }));
    }());
  }
}

TEST(RedisConnection, EachCommandHasItsWholeTimeOutAfterAnEarlierOneWasAnswered) {
  RedisServer server;
  auto connection = OpenConnection(server);
  constexpr auto kTimeout = 300ms;
  runtime::RunUntilDone([&]() -> Task<void> {
    EXPECT_EQ(ReplyText(co_await connection->Call(kPing, StatusReply(), kTimeout)), "PONG");
    // The second command comes while the time-out of the first still runs,
    // and the paused server never answers it.
    co_await runtime::Sleep(kTimeout / 2);
    EXPECT_EQ(server.Cli({"CLIENT", "PAUSE", "2000"}), "OK");
    auto sent = Clock::now();
    std::string late = ReplyText(co_await connection->Call(kPing, StatusReply(), kTimeout));
    EXPECT_TRUE(EndsWith(late, ": i/o timeout")) << late;
    EXPECT_GE(Clock::now() - sent, kTimeout);
    EXPECT_TRUE(connection->broken());
  }());
}

// The connections' own tasks are owned: a client's are counted in the group
// while it is open and end with it, and the end of the process ends those
// still running, the waiting commands completing as closed, not dropped.
TEST(RedisClient, ConnectionTasksEndWithTheirClientAndAtTheEndOfTheProcess) {
  RedisServer server;
  runtime::RunUntilDone([&]() -> Task<void> {
    {
      Client client(server.address(), "", 0);
      EXPECT_FALSE((co_await client.Ping()).err);
      EXPECT_GE(ConnectionTasks().running(), 1u);
    }
    EXPECT_TRUE(co_await Eventually([] { return ConnectionTasks().running() == 0; }));

    Client client(server.address(), "", 0);
    EXPECT_FALSE((co_await client.Ping()).err);
    bool pop_done = false;
    Err pop_err;
    runtime::StopGroup popping;
    popping.Spawn([](const Client& client, bool& done, Err& err) -> Task<void> {
      auto popped = co_await client.BLMove("restQueue", "taken", End::kRight, End::kLeft, 0, 1024);
      err = popped.err;
      done = true;
    }(client, pop_done, pop_err));
    EXPECT_TRUE(co_await Eventually([&] { return InfoField(server, "blocked_clients") == 1; }));
    const auto start = Clock::now();
    EXPECT_TRUE(co_await EndConnectionTasks(start + 2s));
    EXPECT_EQ(ConnectionTasks().running(), 0u);
    EXPECT_TRUE(co_await popping.WaitEnded(Clock::now() + 2s));
    EXPECT_TRUE(pop_done);
    EXPECT_EQ(diag::Operand(pop_err), "redis: client closed");
    // No connection is made afterwards: a command fails at once.
    EXPECT_EQ(diag::Operand((co_await client.Ping()).err), "redis: client closed");
  }());
}

}  // namespace
}  // namespace dravo::redis
