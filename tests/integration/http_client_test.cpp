// The HTTP client against a scripted loopback server: connection reuse, the
// two kinds of failure, time-outs, what goes on the wire, concurrency.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/client.h"
#include "runtime/runtime.h"
#include "runtime/stop.h"
#include "support/child_process.h"
#include "support/scripted_http_server.h"

namespace dravo::http {
namespace {

using namespace std::chrono_literals;
using testing::RecordedRequest;
using testing::ScriptedHttpServer;
using testing::ScriptedReply;

// Drives real exchanges through Perform and compares what the client reports with what the
// server's script recorded. Fetch runs one exchange to its end on the runtime loop, so calls made
// in a row leave the connection idle in between, while the concurrency test spawns its calls
// inside one RunUntilDone. The client's connection pool outlives a single Fetch, and the counts
// from server.Connections() measure its use. Fetch gives the coroutine its request and result
// pointer as parameters, not captures, because parameters live in the coroutine's frame.
Response Fetch(Request request) {
  Response out;
  runtime::RunUntilDone([](Request r, Response* o) -> Task<void> {
    *o = co_await Perform(std::move(r));
  }(std::move(request), &out));
  return out;
}

// The method stays at the Request default, which WhatGoesOnTheWire sees arrive as GET. Tests with
// hanging or failing peers pass a timeout of their own, so a stuck exchange ends in an error
// instead of stalling the run.
Request Get(std::string url, std::chrono::nanoseconds timeout = 0ns) {
  Request r;
  r.url = std::move(url);
  r.timeout = timeout;
  return r;
}

// Sets just the body; the status keeps the ScriptedReply default, which tests using the reply
// unchanged read as 200.
ScriptedReply Ok(std::string body) {
  ScriptedReply reply;
  reply.body = std::move(body);
  return reply;
}

TEST(HttpClient, SequentialCallsShareOneConnection) {
  ScriptedHttpServer server([](const RecordedRequest& req) {
    ScriptedReply reply = Ok("answer to " + req.target);
    reply.status = 201;
    reply.reason = "Created";
    reply.headers = {{"X-Served-By", "script"}};
    return reply;
  });
  for (int i = 0; i < 20; i++) {
    Response r = Fetch(Get(server.Url() + "/n/" + std::to_string(i)));
    // The streamed message is evaluated only when the assertion fails, so r.err is dereferenced
    // only when it holds an error.
    ASSERT_FALSE(r.err) << r.err->message;
    EXPECT_EQ(r.failure, Failure::kNone);
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.StatusText(), "201 Created");
    EXPECT_EQ(r.proto, "HTTP/1.1");
    EXPECT_EQ(r.body, "answer to /n/" + std::to_string(i));
    // An ASSERT, because the next two lines dereference head_at.
    ASSERT_TRUE(r.head_at.has_value());
    EXPECT_LE(r.started, *r.head_at);
    EXPECT_LE(*r.head_at, r.ended);
    bool found = false;
    for (const auto& h : r.headers)
      found = found || (h.name == "X-Served-By" && h.value == "script");
    EXPECT_TRUE(found);
  }
  // Twenty calls share one connection because each Fetch has taken its whole answer before the
  // next call looks for a connection.
  EXPECT_EQ(server.Connections(), 1);
}

TEST(HttpClient, ForbiddenReuseAndDiscardedBodies) {
  ScriptedHttpServer server([](const RecordedRequest&) { return Ok("some body"); });
  Request discard = Get(server.Url() + "/discard");
  discard.discard_body = true;
  for (int i = 0; i < 3; i++) {
    Response r = Fetch(discard);
    ASSERT_FALSE(r.err) << r.err->message;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
  }
  // A discarded body is still read off the wire: the connection stays usable.
  EXPECT_EQ(server.Connections(), 1);

  Request once;
  once.method = "POST";
  once.url = server.Url() + "/once";
  once.forbid_reuse = true;
  for (int i = 0; i < 3; i++) ASSERT_FALSE(Fetch(once).err);
  ASSERT_FALSE(Fetch(Get(server.Url() + "/after")).err);
  // A post may take a pooled connection, but never puts its own back: every
  // later call finds the pool empty and connects anew.
  auto requests = server.Requests();
  // Three discards, three posts and one get make 7, so index 3 is the first post, on the
  // connection the discards left behind, and index 6 is the get.
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(requests[3].connection, 1);
  EXPECT_EQ(requests[4].connection, 2);
  EXPECT_EQ(requests[5].connection, 3);
  EXPECT_EQ(requests[6].connection, 4);
}

TEST(HttpClient, AKeptConnectionClosedByThePeerIsReplacedAndLeavesTheLoopQuiet) {
  ScriptedHttpServer server([](const RecordedRequest&) {
    ScriptedReply reply = Ok("short-lived");
    reply.fault = ScriptedReply::Fault::kCloseAfterAnswer;
    return reply;
  });
  auto& loop = runtime::Loop();
  for (int i = 0; i < 3; i++) {
    Response r = Fetch(Get(server.Url() + "/n/" + std::to_string(i), 5s));
    ASSERT_FALSE(r.err) << r.err->message;
    EXPECT_EQ(r.body, "short-lived");
    // The closed connection waits in curl's cache until the next call finds
    // it dead; its end of file must not keep waking the loop meanwhile.
    loop.restart();
    // run_for returns how many handlers it ran, and a stopped loop would return 0 at once without
    // the restart above. A socket at end of file stays readable, so a watch left on it would fire
    // over and over and pass ten well within 100 ms.
    EXPECT_LT(loop.run_for(100ms), 10u);
  }
  EXPECT_EQ(server.Connections(), 3);
}

TEST(HttpClient, FailureBeforeTheHeadIsASendFailureAndInTheBodyAReadFailure) {
  ScriptedHttpServer server([](const RecordedRequest& req) {
    // Twenty bytes, of which the two body faults let ten through; the check on r.body below
    // depends on that split.
    ScriptedReply reply = Ok("0123456789abcdefghij");
    if (req.target == "/hang-head") reply.fault = ScriptedReply::Fault::kHangBeforeHead;
    if (req.target == "/hang-body") reply.fault = ScriptedReply::Fault::kHangInBody;
    if (req.target == "/cut-body") reply.fault = ScriptedReply::Fault::kCloseInBody;
    return reply;
  });
  struct Case {
    std::string target;
    Failure failure;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {"/hang-head", Failure::kSend, "Timeout was reached: "},
      {"/hang-body", Failure::kRead, "Timeout was reached: "},
      {"/cut-body", Failure::kRead, "Transferred a partial file: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Response r = Fetch(Get(server.Url() + c.target, 300ms));
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.failure, c.failure);
    // rfind with position 0 can match only at the very start, so a result of 0 means the message
    // begins with the expected text. What follows the prefix is left open.
    EXPECT_EQ(r.err->message.rfind(c.message_start, 0), 0u) << r.err->message;
    // head_at is what separates the two failures: with a head the failure counts as a read,
    // without one as a send.
    EXPECT_EQ(r.head_at.has_value(), c.failure == Failure::kRead);
    // The time-out bounds the exchange from above too: one ten times longer
    // would hold a hung exchange for 3 s here (and a start-up for 1,500 s).
    EXPECT_LT(r.ended - r.started, 2s);
    if (c.failure == Failure::kRead) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "0123456789");  // what arrived before the fault is kept
    } else {
      EXPECT_EQ(r.status, 0);
      // Checked for the hanging head alone, which can end only by its time-out. Among the read
      // failures /cut-body ends as soon as the server closes, long before 300 ms.
      EXPECT_GE(r.ended - r.started, 300ms);
    }
  }
}

// A stop must end within a bound even while a peer holds its answers back:
// a cancelled exchange leaves the pool at once and its task unwinds, before
// the head and in the middle of the body alike, with no time-out set.
TEST(HttpClient, ACancelledExchangeEndsAtOnceAndThePoolGoesOn) {
  ScriptedHttpServer server([](const RecordedRequest& req) {
    ScriptedReply reply = Ok("0123456789abcdefghij");
    if (req.target == "/hang-head") reply.fault = ScriptedReply::Fault::kHangBeforeHead;
    if (req.target == "/hang-body") reply.fault = ScriptedReply::Fault::kHangInBody;
    return reply;
  });
  bool returned = false;
  bool ended_in_time = false;
  std::chrono::steady_clock::duration took{};
  ::testing::internal::CaptureStderr();
  runtime::RunUntilDone([&]() -> Task<void> {
    runtime::StopGroup group;
    for (const char* target : {"/hang-head", "/hang-body"}) {
      group.Spawn([](Request r, bool* done) -> Task<void> {
        co_await Perform(std::move(r));
        *done = true;  // never reached: the exchange does not end by itself
      }(Get(server.Url() + target), &returned));
    }
    // Both requests are at the server (within 10 s).
    for (int i = 0; i < 2000 && server.Requests().size() < 2; i++) co_await runtime::Sleep(5ms);
    EXPECT_EQ(server.Requests().size(), 2u);
    const auto stopped = runtime::Monotonic();
    group.Stop();
    ended_in_time = co_await group.WaitEnded(stopped + 5s);
    took = runtime::Monotonic() - stopped;
  }());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // a cancellation is no failure
  EXPECT_TRUE(ended_in_time);
  EXPECT_FALSE(returned);
  EXPECT_LT(took, 1s);
  Response after = Fetch(Get(server.Url() + "/after"));
  ASSERT_FALSE(after.err) << after.err->message;
  EXPECT_EQ(after.body, "0123456789abcdefghij");
}

TEST(HttpClient, AnExchangeWithoutAFinalHeadIsASendFailure) {
  ScriptedHttpServer server([](const RecordedRequest& req) {
    ScriptedReply reply = Ok("after the head");
    // The target carries the status to answer with: "/103" loses its slash and becomes 103. A
    // target that is not a number would make stoi throw inside the script.
    reply.status = std::stoi(req.target.substr(1));
    reply.reason = "Interim";
    reply.close = true;
    return reply;
  });
  for (int status : {101, 103}) {
    SCOPED_TRACE(status);
    Response r = Fetch(Get(server.Url() + "/" + std::to_string(status), 5s));
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.failure, Failure::kSend);
    EXPECT_FALSE(r.head_at.has_value());
    EXPECT_EQ(r.status, 0);
    // The exact text is required for 101 alone; 103 is held to the kind of failure, the missing
    // head and the zero status.
    if (status == 101) {
      EXPECT_EQ(r.err->message,
                "no final answer: the server's last head has status 101, below 200");
    }
  }
}

TEST(HttpClient, HeaderValuesWithControlCharactersAreNeverSent) {
  ScriptedHttpServer server([](const RecordedRequest&) { return Ok(""); });
  // The value with the NUL needs its length of 8 spelled out, since a plain literal would end at
  // the NUL and become the harmless "nul". Tab and delete are in the list because they count as
  // control characters too, although neither breaks a line.
  const std::string values[] = {
      "P\r\nX-Pass: 2", "key pasted with its newline\n",
      "a\rb",           std::string("nul\0byte", 8),
      "tab\tinside",    "delete\x7f",
  };
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    Request r = Get(server.Url() + "/x", 5s);
    // The first header is valid, so the test also shows that one bad value stops the whole request
    // instead of being dropped from it.
    r.headers = {{"Accept", "application/json"}, {"Ok-Access-Passphrase", value}};
    Response answer = Fetch(std::move(r));
    ASSERT_TRUE(answer.err);
    EXPECT_EQ(answer.failure, Failure::kSend);
    EXPECT_EQ(answer.err->message,
              "invalid header field value for \"Ok-Access-Passphrase\": it holds a control "
              "character (such as a line break), so the request was not sent");
  }
  // Zero connections means the values are checked before the client connects, not merely before it
  // writes.
  EXPECT_EQ(server.Connections(), 0);

  // Spaces, printable text and bytes beyond ASCII are ordinary values.
  Request ordinary = Get(server.Url() + "/y", 5s);
  ordinary.headers = {{"Ok-Access-Passphrase", "pass phrase \xE4\xB8\xAD ~!"}};
  ASSERT_FALSE(Fetch(std::move(ordinary)).err);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].Header("Ok-Access-Passphrase"), "pass phrase \xE4\xB8\xAD ~!");
}

TEST(HttpClient, UnreachableAddressesAreSendFailures) {
  int refused_port = testing::FreeLoopbackPort();
  struct Case {
    std::string url;
    std::string message_start;
  };
  // The cases fail at different stages: a port nobody listens on, a name under the reserved
  // .invalid domain that cannot resolve, a URL without a scheme, and a scheme the client does not
  // accept. All of them must look alike to the caller, as send failures with status 0.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + std::to_string(refused_port) + "/x",
       "Couldn't connect to server: Failed to connect to 127.0.0.1 port " +
           std::to_string(refused_port)},
      {"http://nonexistent.invalid/x", "Couldn't resolve host name: "},
      {"/api/v5/public/time", "Unsupported protocol: "},
      {"ftp://127.0.0.1/x", "Unsupported protocol: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Response r = Fetch(Get(c.url, 10s));
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.failure, Failure::kSend);
    EXPECT_EQ(r.err->message.rfind(c.message_start, 0), 0u) << r.err->message;
    EXPECT_FALSE(r.head_at.has_value());
    EXPECT_EQ(r.status, 0);
  }
}

TEST(HttpClient, WhatGoesOnTheWire) {
  ScriptedHttpServer server([](const RecordedRequest&) { return Ok(""); });
  Request post;
  post.method = "POST";
  post.url = server.Url() + "/big?q=1";
  post.body = std::string(1 << 20, 'x');
  // An empty value is a special case in libcurl: a header line with nothing after the colon
  // removes that header instead of sending it, so the client has to treat it separately.
  post.headers = {{"Content-Type", "application/json"}, {"Ok-Access-Key", ""}, {"X-Two", "2"}};
  Response r = Fetch(post);
  ASSERT_FALSE(r.err) << r.err->message;

  Request get = Get(server.Url() + "/plain");
  ASSERT_FALSE(Fetch(get).err);

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const RecordedRequest& p = requests[0];
  EXPECT_EQ(p.method, "POST");
  EXPECT_EQ(p.target, "/big?q=1");
  EXPECT_EQ(p.body.size(), size_t{1} << 20);
  EXPECT_EQ(p.Header("Content-Length"), std::to_string(1 << 20));
  // A large body must not wait for a "100 Continue" the peer may never send.
  EXPECT_FALSE(p.HasHeader("Expect"));
  EXPECT_EQ(p.Header("Content-Type"), "application/json");
  EXPECT_TRUE(p.HasHeader("Ok-Access-Key"));  // sent although empty
  EXPECT_EQ(p.Header("Ok-Access-Key"), "");
  EXPECT_EQ(p.Header("X-Two"), "2");

  // Only the client's own standard headers beyond what the caller set.
  const RecordedRequest& g = requests[1];
  EXPECT_EQ(g.method, "GET");
  EXPECT_FALSE(g.HasHeader("Accept"));
  EXPECT_FALSE(g.HasHeader("Content-Type"));
  EXPECT_FALSE(g.HasHeader("Content-Length"));
  EXPECT_TRUE(g.HasHeader("Host"));
  EXPECT_TRUE(g.HasHeader("User-Agent"));
  EXPECT_TRUE(g.HasHeader("Accept-Encoding"));
}

TEST(HttpClient, EmptyPostCarriesAZeroLength) {
  ScriptedHttpServer server([](const RecordedRequest&) { return Ok(""); });
  Request post;
  post.method = "POST";
  post.url = server.Url() + "/empty";
  post.headers = {{"Content-Type", "application/json"}};
  ASSERT_FALSE(Fetch(post).err);
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // Without a length of 0 the server could not tell an empty post from one whose length was left
  // out.
  EXPECT_EQ(requests[0].Header("Content-Length"), "0");
  EXPECT_EQ(requests[0].body, "");
}

TEST(HttpClient, LargeAnswerIsKeptWhole) {
  std::string big;
  // Running numbers make each stretch of the text different, so a lost, repeated or swapped piece
  // shows up even if the total length is right. The last number may carry the size slightly past
  // 5,000,000.
  for (int i = 0; big.size() < 5'000'000; i++) big += std::to_string(i) + ",";
  // The script holds big by reference; big is declared before the server and so is destroyed after
  // it.
  ScriptedHttpServer server([&](const RecordedRequest&) { return Ok(big); });
  Response r = Fetch(Get(server.Url() + "/big", 30s));
  ASSERT_FALSE(r.err) << r.err->message;
  EXPECT_EQ(r.body, big);
}

TEST(HttpClient, ConcurrentCallsRunTogetherWithoutBlockingTheLoop) {
  ScriptedHttpServer server([](const RecordedRequest& req) {
    ScriptedReply reply = Ok(req.target);
    reply.delay_before_head = 200ms;
    return reply;
  });
  constexpr int kCalls = 40;
  // Sized once and not resized afterwards, because each spawned call keeps a pointer to its own
  // element.
  std::vector<Response> responses(kCalls);
  int ticks = 0;
  runtime::RunUntilDone([](std::string base, std::vector<Response>* out, int* ticks) -> Task<void> {
    int pending = kCalls;
    for (int i = 0; i < kCalls; i++) {
      // Spawn does not wait for the call, so all 40 are under way before the first answer is due.
      // The plain counter has no lock and relies on the calls and this coroutine taking turns on
      // one loop.
      runtime::Spawn([](Request req, Response* slot, int* left) -> Task<void> {
        *slot = co_await Perform(std::move(req));
        --*left;
      }(Get(base + "/c/" + std::to_string(i), 20s), &(*out)[i], &pending));
    }
    // The loop keeps turning while every call waits for its answer.
    for (int bound = 0; pending > 0 && bound < 2000; bound++) {
      co_await runtime::Sleep(5ms);
      ++*ticks;
    }
  }(server.Url(), &responses, &ticks));
  for (int i = 0; i < kCalls; i++) {
    ASSERT_FALSE(responses[i].err) << responses[i].err->message;
    EXPECT_EQ(responses[i].body, "/c/" + std::to_string(i));
  }
  // Served side by side: one connection each, not one after another.
  EXPECT_EQ(server.Connections(), kCalls);
  // A delay of 200 ms leaves room for about 40 sleeps of 5 ms; asking for 10 tolerates a slow
  // machine but not a loop blocked by a call.
  EXPECT_GE(ticks, 10);
}

}  // namespace
}  // namespace dravo::http
