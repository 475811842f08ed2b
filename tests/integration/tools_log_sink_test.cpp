// The substitute log collector as a client sees it: tags cleaned by the input's rules,
// byte-exact replies (the double 400 included), no "100 Continue", keep-alive and idle
// time-out, the 500 and stall modes, the size limit and what it records.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>

#include "support/servers.h"

namespace dravo::testing {
namespace {

using std::chrono::milliseconds;

// Builds the complete expected response, so the tests can compare bytes with one EXPECT_EQ. Header
// order, lower-case names and the blank line are all part of the expectation; content-length is
// computed from the body, so Reply("201 Created", "") carries "content-length: 0" and ends right
// after the blank line.
std::string Reply(const std::string& status_line, const std::string& body) {
  return "HTTP/1.1 " + status_line +
         "\r\nserver: Fluent Bit\r\nx-http-engine: Monkey heritage\r\ncontent-length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string kCreated = Reply("201 Created", "");
// The newline is added before Reply measures the text, so it counts in content-length: "error: no
// payload found" is 23 characters and is announced as 24.
std::string Bad(const std::string& text) { return Reply("400 Bad Request", text + "\n"); }
const std::string kUnable = Bad("error: unable to process records");

// An empty optional leaves the Content-Type header out altogether, which is a different case from
// sending an empty value. `extra_headers` is pasted in directly before Content-Length, so each
// header in it must bring its own "\r\n".
std::string Post(const std::string& target, const std::optional<std::string>& content_type,
                 const std::string& body, const std::string& extra_headers = "") {
  std::string request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (content_type) request += "Content-Type: " + *content_type + "\r\n";
  return request + extra_headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// Counts status-line starts, so two responses sent back to back give 2. The search resumes one
// byte after each hit; a body that contained "HTTP/1.1 " would be counted too, which the expected
// replies here avoid.
int CountReplies(const std::string& bytes) {
  int count = 0;
  for (auto at = bytes.find("HTTP/1.1 "); at != std::string::npos;
       at = bytes.find("HTTP/1.1 ", at + 1)) {
    ++count;
  }
  return count;
}

std::string PostJson(const std::string& target, const std::string& body) {
  return Post(target, "application/json", body);
}

// Sends `request` on `connection` and returns what arrives until `expected_size` bytes came,
// plus anything that follows within a short grace period.
std::string Exchange(LoopbackConnection& connection, const std::string& request,
                     std::size_t expected_size) {
  // received() keeps growing over the life of the connection, so the old size marks where this
  // exchange begins. Without it a second request on a kept-alive connection would be compared with
  // the first reply as well.
  std::size_t start = connection.received().size();
  EXPECT_TRUE(connection.Send(request));
  connection.ReadUntil(
      [&](const std::string& bytes) { return bytes.size() - start >= expected_size; },
      milliseconds(3000));
  // The wait above stops as soon as enough bytes are there. This extra read catches surplus bytes,
  // such as an unexpected second reply, so that the caller's comparison fails instead of missing
  // them.
  connection.ReadFor(milliseconds(50));
  return connection.received().substr(start);
}

TEST(LogSinkTags, CleansThePathByTheInputRules) {
  LogSink sink;
  // Pairs of request target and expected tag. The records are matched to them by index further
  // down, so the requests must be sent in this order.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/app.log", "app.log"},
      {"/vembrel.log.candle.15m", "vembrel.log.candle.15m"},
      {"/vembrel.log.ticker.BTC-USDT", "vembrel.log.ticker.BTC_USDT"},
      {"/a/b", "a_b"},
      {"/tag/", "tag_"},
      {"//", "_"},
      {"/a-b:c@d~e", "a_b_c_d_e"},
      {"/a%2Eb", "a_2Eb"},  // no percent-decoding
      {"/%20sp", "_20sp"},
      {"/tag?x=1&y=2", "tag"},  // the query is dropped
      {"/", "http.0"},
      {"/?x=1", "http.0"},
      {"/\xc3\xa9", "__"},  // one "_" per byte of the UTF-8 sequence
      {"/a#b", "a_b"},
  };
  for (const auto& [path, tag] : cases) {
    // Each case gets its own connection, and Exchange waits for the reply before the next one
    // starts, which keeps the records in case order.
    LoopbackConnection connection(sink.port());
    EXPECT_EQ(Exchange(connection, PostJson(path, R"({"a":1})"), kCreated.size()), kCreated)
        << path;
  }
  auto records = sink.Records();
  // An ASSERT, because the loop below indexes `records` by case number and must not run on a
  // shorter list.
  ASSERT_EQ(records.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The recorded path is the target as sent, query included; the cleaning shows only in the tag.
    // For "/tag?x=1&y=2" the path keeps the query and the tag is "tag".
    EXPECT_EQ(records[i].at("path"), cases[i].first.c_str());
    EXPECT_EQ(records[i].at("tag"), cases[i].second.c_str()) << cases[i].first;
  }
}

TEST(LogSinkAnswers, RepliesByteForByteAsTheInput) {
  LogSink sink;
  struct AnswerCase {
    std::string name;
    std::string request;
    std::string reply;
    int status;
  };
  // These three errors come as two complete 400 responses in a row, the specific one and then the
  // general one. The bytes are joined here because the client sees them as one stream.
  const std::string kNotSet = Bad("error: header 'Content-Type' is not set") + kUnable;
  const std::string kBadType = Bad("error: invalid 'Content-Type'") + kUnable;
  const std::string kNoPayload = Bad("error: no payload found") + kUnable;
  // Each entry holds a raw request, the exact bytes expected back and the status to be recorded.
  // "array then anything" and "record then scalar" form a contrast: text after a complete array is
  // tolerated, a scalar after a record spoils the request.
  const std::vector<AnswerCase> cases = {
      {"object", PostJson("/t", R"({"a":1})"), kCreated, 201},
      {"empty object", PostJson("/t", "{}"), kCreated, 201},
      {"array", PostJson("/t", R"([{"a":1},{"b":2}])"), kCreated, 201},
      {"empty array", PostJson("/t", "[]"), kCreated, 201},
      {"NDJSON", PostJson("/t", "{\"a\":1}\n{\"b\":2}\n"), kCreated, 201},
      {"array then anything", PostJson("/t", R"([{"a":1}] {"b":2})"), kCreated, 201},
      {"charset", Post("/t", "application/json; charset=utf-8", "{}"), kCreated, 201},
      {"type case", Post("/t", "Application/JSON", "{}"), kCreated, 201},
      {"form", Post("/t", "application/x-www-form-urlencoded", "a=1&b"), kCreated, 201},
      {"chunked",
       "POST /t HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
       "Transfer-Encoding: chunked\r\n\r\n7\r\n{\"a\":1}\r\n0\r\n\r\n",
       kCreated, 201},
      {"form without pair", Post("/t", "application/x-www-form-urlencoded", "abcd"), kUnable, 400},
      {"GET", "GET /t HTTP/1.1\r\nHost: x\r\n\r\n", Bad("error: invalid HTTP method"), 400},
      {"PUT",
       "PUT /t HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: "
       "2\r\n\r\n{}",
       Bad("error: invalid HTTP method"), 400},
      {"no content type", Post("/t", std::nullopt, "{}"), kNotSet, 400},
      {"text/plain", Post("/t", "text/plain", "{}"), kBadType, 400},
      {"json-seq", Post("/t", "application/json-seq", "{}"), kBadType, 400},
      {"empty body", PostJson("/t", ""), kNoPayload, 400},
      {"not JSON", PostJson("/t", "hello"), kUnable, 400},
      {"incomplete", PostJson("/t", R"({"a":)"), kUnable, 400},
      {"null", PostJson("/t", "null"), kUnable, 400},
      {"number", PostJson("/t", "42"), kUnable, 400},
      {"number and newline", PostJson("/t", "42\n"), kUnable, 400},
      {"string", PostJson("/t", R"("abc")"), kUnable, 400},
      {"true", PostJson("/t", "true"), kUnable, 400},
      {"whitespace", PostJson("/t", " \n"), kUnable, 400},
      {"record then scalar", PostJson("/t", R"({"a":1} 5)"), kUnable, 400},
      {"not a path",
       "POST * HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
       "Content-Length: 2\r\n\r\n{}",
       Bad("error: invalid request"), 400},
  };
  for (const auto& c : cases) {
    LoopbackConnection connection(sink.port());
    EXPECT_EQ(Exchange(connection, c.request, c.reply.size()), c.reply) << c.name;
    // Errors leave the connection open too, so a client may go on using it after a 400.
    EXPECT_FALSE(connection.closed()) << c.name;
  }
  auto records = sink.Records();
  ASSERT_EQ(records.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A double reply is still one record with one status. The second check tells the cases apart:
    // `replies` is 2 for the missing type, both wrong types and the empty body, and 1 for the
    // others.
    EXPECT_EQ(records[i].at("status"), cases[i].status) << cases[i].name;
    EXPECT_EQ(records[i].at("replies"), CountReplies(cases[i].reply)) << cases[i].name;
  }
}

// Sends the head and holds the body back, as a client does that waits for permission to continue.
// The sink must stay silent, keep the connection open and answer once the body arrives.
TEST(LogSinkAnswers, NeverAnswersExpectContinueAndRecordsIt) {
  LogSink sink;
  LoopbackConnection connection(sink.port());
  std::string body = R"({"big":"enough"})";
  std::string head =
      "POST /slow HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Expect: 100-continue\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  ASSERT_TRUE(connection.Send(head));
  // With 300 ms of silence after the head, an interim "100 Continue" would show up here as a
  // non-empty string.
  EXPECT_EQ(connection.ReadFor(milliseconds(300)), "");
  EXPECT_FALSE(connection.closed());
  // Only the body is sent now, since the head is already with the sink; together they make one
  // request and give one record.
  EXPECT_EQ(Exchange(connection, body, kCreated.size()), kCreated);
  auto records = sink.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("expect"), "100-continue");
  EXPECT_EQ(records[0].at("body"), body.c_str());
}

TEST(LogSinkConnections, KeepsAliveIgnoresConnectionCloseAndClosesWhenIdle) {
  // The idle time-out is cut to half a second so that the test can wait for the close.
  LogSink sink("ok", {"--idle-timeout", "0.5"});
  {
    LoopbackConnection connection(sink.port());
    EXPECT_EQ(Exchange(connection, PostJson("/a", "{}"), kCreated.size()), kCreated);
    // After the double reply the connection stays usable, as on the real input.
    std::string twice = Bad("error: no payload found") + kUnable;
    EXPECT_EQ(Exchange(connection, PostJson("/a", ""), twice.size()), twice);
    // The client asks for the connection to be closed, yet the sink keeps it open; the request
    // after this one proves that it still works.
    EXPECT_EQ(Exchange(connection, Post("/a", "application/json", "{}", "Connection: close\r\n"),
                       kCreated.size()),
              kCreated);
    EXPECT_FALSE(connection.closed());
    EXPECT_EQ(Exchange(connection, PostJson("/a", "{}"), kCreated.size()), kCreated);
    auto start = std::chrono::steady_clock::now();
    // The condition is never true, so this returns on the close or after three seconds, and the
    // next line tells which it was.
    connection.ReadUntil([](const std::string&) { return false; }, milliseconds(3000));
    EXPECT_TRUE(connection.closed());
    // The bound is 400 ms and not 500 because Exchange has already spent its 50 ms grace period on
    // the idle connection before `start` is taken.
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(400));
  }
  {
    LoopbackConnection connection(sink.port());
    std::string request =
        "POST /old HTTP/1.0\r\nContent-Type: application/json\r\n"
        "Content-Length: 2\r\n\r\n{}";
    EXPECT_EQ(Exchange(connection, request, kCreated.size()), kCreated);
    EXPECT_TRUE(connection.closed());  // HTTP/1.0 without keep-alive
  }
  HttpResponse stats = HttpCall(sink.port(), "GET", "/_sink/stats");
  // Five requests: four on the first connection, the empty one included, and one on the HTTP/1.0
  // connection. The stats call itself appears in neither number.
  EXPECT_EQ(stats.body, R"({"connections":2,"requests":5})");
}

TEST(LogSinkConnections, RefusesOversizeRequestsAndPostsWithoutLength) {
  LogSink sink;
  {
    LoopbackConnection connection(sink.port());
    // The wrapper adds 8 bytes, so the body is 3,900,008 bytes long and must still be accepted.
    std::string body = "{\"a\":\"" + std::string(3'900'000, 'x') + "\"}";
    EXPECT_EQ(Exchange(connection, PostJson("/big", body), kCreated.size()), kCreated);
  }
  {
    LoopbackConnection connection(sink.port());
    std::string head =
        "POST /big HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Content-Length: 4000001\r\n\r\n";
    // Only the head is sent, so the refusal must rest on the declared length of 4,000,001. One
    // byte ends the wait, and the grace period in Exchange collects the rest of the reply and
    // notices the close.
    std::string reply = Exchange(connection, head, 1);
    EXPECT_EQ(reply,
              "HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 0\r\nConnection: "
              "close\r\n\r\n");
    EXPECT_TRUE(connection.closed());
  }
  {
    LoopbackConnection connection(sink.port());
    std::string request = "POST /t HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n\r\n";
    // Waiting for one byte that never comes makes Exchange read until the connection closes or its
    // time runs out. The expected result is a close without any reply.
    EXPECT_EQ(Exchange(connection, request, 1), "");
    EXPECT_TRUE(connection.closed());
  }
}

TEST(LogSinkModes, AnswersFiveHundredOrStallsAndSwitchesAtRunTime) {
  LogSink sink("500");
  // Reply adds no newline of its own, so the one in this body is written out here.
  const std::string k500 = Reply("500 Internal Server Error", "error: internal server error\n");
  {
    LoopbackConnection connection(sink.port());
    EXPECT_EQ(Exchange(connection, PostJson("/t", "{}"), k500.size()), k500);
  }
  sink.SetMode("stall");
  // Declared outside a block, unlike the other connections, because it must stay open across the
  // switch back to "ok".
  LoopbackConnection stalled(sink.port());
  ASSERT_TRUE(stalled.Send(PostJson("/t", R"({"n":2})")));
  // The second record shows that the sink has taken the request in while still in stall mode.
  // Switching the mode without this wait could let the request be answered normally.
  ASSERT_TRUE(sink.WaitForRecords(2));
  EXPECT_EQ(stalled.ReadFor(milliseconds(300)), "");
  EXPECT_FALSE(stalled.closed());

  sink.SetMode("ok");
  {
    LoopbackConnection connection(sink.port());
    EXPECT_EQ(Exchange(connection, PostJson("/t", "{}"), kCreated.size()), kCreated);
  }
  EXPECT_EQ(stalled.ReadFor(milliseconds(50)), "");  // a stalled request stays unanswered
  auto records = sink.Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].at("status"), 500);
  // A stalled request is recorded at once, with status 0 and no replies, and keeps those values
  // after the mode changes.
  EXPECT_EQ(records[1].at("status"), 0);
  EXPECT_EQ(records[1].at("replies"), 0);
  EXPECT_EQ(records[2].at("status"), 201);
  // An unknown mode is refused, and the next call shows that the refusal left the current mode as
  // it was.
  EXPECT_EQ(HttpCall(sink.port(), "GET", "/_sink/mode?set=loud").status, 400);
  EXPECT_EQ(HttpCall(sink.port(), "GET", "/_sink/mode").body, R"({"mode":"ok"})");
}

TEST(LogSinkRecords, HoldEveryFieldOfTheRequest) {
  LogSink sink;
  LoopbackConnection connection(sink.port());
  Exchange(connection, PostJson("/vembrel.log.ticker.ETH-USDT?x=1", R"({"instId":"ETH-USDT"})"),
           kCreated.size());
  // This request has no Content-Type and will be refused. The reply text does not matter here, so
  // one byte is enough to wait for.
  Exchange(connection, Post("/raw", std::nullopt, "abc"), 1);
  auto records = sink.Records();
  ASSERT_EQ(records.size(), 2u);
  const auto& first = records[0];
  EXPECT_EQ(first.at("method"), "POST");
  EXPECT_EQ(first.at("path"), "/vembrel.log.ticker.ETH-USDT?x=1");
  EXPECT_EQ(first.at("tag"), "vembrel.log.ticker.ETH_USDT");
  EXPECT_EQ(first.at("body"), R"({"instId":"ETH-USDT"})");
  EXPECT_EQ(first.at("content_type"), "application/json");
  EXPECT_EQ(first.at("status"), 201);
  // Absent headers are recorded in two ways: `expect` is left out of the record, while
  // `content_type` is present as null, as checked below for the second request.
  EXPECT_FALSE(first.contains("expect"));
  // Both requests used one connection, so their records must carry the same connection value.
  EXPECT_EQ(first.at("connection"), records[1].at("connection"));
  std::string time(first.at("time").as_string());
  // Only the form is checked, a UTC time with exactly three decimals, since the value depends on
  // when the test runs.
  EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << time;
  EXPECT_TRUE(records[1].at("content_type").is_null());
  EXPECT_EQ(records[1].at("body"), "abc");
}

TEST(LogSinkCli, HelpAndBadArguments) {
  ProgramResult help = RunProgram({BinPath("log-sink"), "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("/_sink/mode"), std::string::npos);
  // The other arguments are given as well, so that the complaint concerns the bad mode; the error
  // text must name the option at fault.
  ProgramResult bad = RunProgram(
      {BinPath("log-sink"), "--listen", "127.0.0.1:0", "--out", "/tmp/x", "--mode", "sometimes"});
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.err.find("--mode"), std::string::npos);
}

}  // namespace
}  // namespace dravo::testing
