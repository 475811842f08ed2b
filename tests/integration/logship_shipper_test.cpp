// The log shipper against a real log-sink: what the collector receives, the pace
// of taking records, failures on standard error, the address read per post,
// empty bodies and tags that must stay one path segment.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "core/core.h"
#include "logship/collector_post.h"
#include "logship/posts_in_flight.h"
#include "logship/shipper.h"
#include "logship_wait.h"
#include "runtime/runtime.h"
#include "runtime/stop.h"
#include "support/capture.h"
#include "support/child_process.h"
#include "support/scripted_http_server.h"
#include "support/servers.h"

namespace dravo::logship {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::CapturedOutput;
using testing::CountOf;
using testing::LogSink;
using testing::WaitForText;

// Feeds records to the running shipper and judges it from both ends: the lines it prints and the
// requests a collector receives. SetUp gives the core a new queue and spawns WriteLogProcess, and
// ShipAll then sends records through that queue. Being taken and being posted are separate events,
// so ShipAll counts this marker in the captured output to learn when the posts have ended. The
// collector's address sits in the process environment, so a test sets it before shipping and
// TearDown removes it.
constexpr char kRequested[] = "requested, response:";

// The last argument lets a new address replace an old one, which the tests that switch collectors
// midway depend on.
void SetCollector(const std::string& address) { setenv("DRAVO_FluentBitUrl", address.c_str(), 1); }

// Undoes percent-encoding; a malformed escape is kept as it is.
std::string PercentDecoded(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the string: "%2F" has size 3 and passes at index 0, while a
    // trailing "%2" fails and is copied as it is. The casts matter because isxdigit is undefined
    // for negative values, which bytes beyond ASCII can be as plain char.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      // Together with the loop's own step this passes the whole escape, so decoded text is not
      // decoded again: "%252F" gives "%2F", not a slash.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Builds the record as a shared constant object, so the test and the shipper can hold the same one
// without either changing it. The arguments follow the order of the WriteLog fields: content, tag,
// id.
WriteLogRef Record(std::string content, std::string tag, std::string id) {
  return std::make_shared<const WriteLog>(
      WriteLog{std::move(content), std::move(tag), std::move(id)});
}

// A record handed over that notes the moment the shipper takes it, inside the
// shipper's own turn: the turn in which its producer goes on comes later, by as
// much as the loop has to do first (the post the take starts, other handlers),
// which on a loaded machine differs from one record to the next.
class TimedOffer final : public WriteLogQueue::Offer {
 public:
  TimedOffer(WriteLogRef log, Clock::time_point* taken, asio::steady_timer* done)
      : log_(std::move(log)), taken_(taken), done_(done) {}
  WriteLogRef Take() override {
    *taken_ = Clock::now();
    done_->cancel();
    return std::move(log_);
  }

 private:
  WriteLogRef log_;
  Clock::time_point* taken_;
  asio::steady_timer* done_;
};

// Hands a record over and returns once the shipper has taken it.
Task<void> Hand(CoreRef core, WriteLogRef log, Clock::time_point* taken) {
  asio::steady_timer done(co_await asio::this_coro::executor, Clock::time_point::max());
  core->WriteLogChan->Hand(std::make_unique<TimedOffer>(std::move(log), taken, &done));
  co_await done.async_wait(asio::as_tuple(asio::use_awaitable));
}

class LogShipper : public ::testing::Test {
 protected:
  void SetUp() override {
    // A proxy of the machine's own would carry the posts (a test that wants one sets it).
    for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
      if (const char* value = std::getenv(name)) proxies_.emplace_back(name, value);
      unsetenv(name);
    }
    core_->WriteLogChan = std::make_shared<WriteLogQueue>();
    runtime::Spawn(WriteLogProcess(core_));  // runs with the first RunUntilDone
  }
  void TearDown() override {
    unsetenv("DRAVO_FluentBitUrl");
    for (const auto& [name, value] : proxies_) setenv(name.c_str(), value.c_str(), 1);
  }

  // Hands the records over one after the other and waits until every post
  // has printed its line; returns the times they were taken.
  std::vector<Clock::time_point> ShipAll(const CapturedOutput& out, std::vector<WriteLogRef> logs) {
    std::vector<Clock::time_point> taken(logs.size());
    runtime::RunUntilDone([](CoreRef core, std::vector<WriteLogRef> logs,
                             std::vector<Clock::time_point>& taken,
                             const CapturedOutput& out) -> Task<void> {
      // The same capture may already hold lines from an earlier call. In the test that changes the
      // collector, the second call starts with a count of 1 and waits for 2.
      const std::size_t before = CountOf(out.Text(), kRequested);
      // Each record is offered only after the one before it was taken, so the times come out in
      // the order of the records.
      for (std::size_t i = 0; i < logs.size(); ++i) co_await Hand(core, logs[i], &taken[i]);
      EXPECT_TRUE(co_await WaitForText(out, kRequested, before + logs.size()));
    }(core_, std::move(logs), taken, out));
    return taken;
  }

  std::shared_ptr<Core> core_ = std::make_shared<Core>();
  std::vector<std::pair<std::string, std::string>> proxies_;
};

TEST_F(LogShipper, PostsContentAsItIsWithTheJsonContentTypeAndPrintsBothLines) {
  LogSink sink;
  SetCollector(sink.address());
  // Large enough that a client would ask for "100 Continue", which the
  // collector never answers.
  const std::string big = "{\"pad\":\"" + std::string(200000, 'x') + "\"}";
  // The printed line and the received body are both compared with this text byte for byte, so a
  // client that parsed the JSON and wrote it anew would fail.
  const std::string small = R"({"_id":"03c77175c03e81563854c35","instId":"BTC-USDT","last":4.5})";
  CapturedOutput out;
  ::testing::internal::CaptureStderr();
  ShipAll(out, {Record(small, "vembrel.log.ticker.BTC-USDT", "03c77175c03e81563854c35"),
                Record(big, "vembrel.log.candle.15m", "id2")});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  const std::string url = "http://" + sink.address();
  const std::string text = out.Text();
  EXPECT_NE(text.find("start writelog: vembrel.log.ticker.BTC-USDT 03c77175c03e81563854c35\n"),
            std::string::npos);
  EXPECT_NE(text.find("start writelog: vembrel.log.candle.15m id2\n"), std::string::npos);
  EXPECT_NE(text.find(std::string(kRequested) + " " + url + "/vembrel.log.ticker.BTC-USDT " +
                      small + " &{201 Created 201 HTTP/1.1}\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(std::string(kRequested) + " " + url + "/vembrel.log.candle.15m " + big +
                      " &{201 Created 201 HTTP/1.1}\n"),
            std::string::npos);

  auto records = sink.Records();
  ASSERT_EQ(records.size(), 2u);
  // The two posts can overlap, so the sink may record them in either order. Sorting by body size
  // puts the small one first.
  std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
    return a.at("body").as_string().size() < b.at("body").as_string().size();
  });
  EXPECT_EQ(records[0].at("path").as_string(), "/vembrel.log.ticker.BTC-USDT");
  EXPECT_EQ(records[0].at("body").as_string(), small);
  EXPECT_EQ(records[1].at("path").as_string(), "/vembrel.log.candle.15m");
  EXPECT_EQ(records[1].at("body").as_string(), big);
  for (const auto& r : records) {
    EXPECT_EQ(r.at("method").as_string(), "POST");
    EXPECT_EQ(r.at("content_type").as_string(), "application/json");
    EXPECT_FALSE(r.contains("expect"));
    EXPECT_EQ(r.at("status").as_int64(), 201);
  }
}

TEST_F(LogShipper, ProducersHandingOverAtOnceAreTakenFiftyMillisecondsApart) {
  LogSink sink;
  SetCollector(sink.address());
  CapturedOutput out;
  std::vector<Clock::time_point> taken(3);
  Clock::time_point start;
  runtime::RunUntilDone([](CoreRef core, std::vector<Clock::time_point>& taken,
                           Clock::time_point& start, const CapturedOutput& out) -> Task<void> {
    start = Clock::now();
    for (std::size_t i = 0; i < taken.size(); ++i) {
      // Spawned, not awaited, so the three producers compete for the shipper together; awaiting
      // each Hand would offer the records one by one.
      runtime::Spawn(Hand(core, Record("{\"n\":" + std::to_string(i) + "}", "t", "id"), &taken[i]));
    }
    EXPECT_TRUE(co_await WaitForText(out, kRequested, taken.size()));
  }(core_, taken, start, out));

  // The producers may be served in any order, so the times are sorted before the gaps are
  // measured.
  std::sort(taken.begin(), taken.end());
  EXPECT_LT(taken[0] - start, 45ms);  // the first is taken at once
  // The gaps are held to 45 ms, not the full 50, to allow for a little timing slack between the
  // take and the clock reading.
  EXPECT_GE(taken[1] - taken[0], 45ms);
  EXPECT_GE(taken[2] - taken[1], 45ms);
  EXPECT_TRUE(sink.WaitForRecords(3));
}

// Every record gets its line; the error entries of one cause are thinned to
// one a minute: the first of a fresh cause is written, the ones just after it
// are left out (an earlier test may have used the empty address already).
TEST_F(LogShipper, CollectorDownGivesNilForEveryRecordAndOneErrorEntryPerCauseAtThePace) {
  struct Case {
    const char* name;
    std::optional<std::string> address;
    size_t least_entries, most_entries;
  } cases[] = {
      {"refused", "127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()), 1, 1},
      {"empty", "", 0, 1},
      {"unset, the same cause as empty", std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    if (c.address) {
      SetCollector(*c.address);
    } else {
      unsetenv("DRAVO_FluentBitUrl");
    }
    CapturedOutput out;
    ::testing::internal::CaptureStderr();
    auto taken = ShipAll(out, {Record("{\"a\":1}", "vembrel.log.candle.1H", "i1"),
                               Record("{\"a\":2}", "vembrel.log.candle.1H", "i2"),
                               Record("{\"a\":3}", "vembrel.log.candle.1H", "i3")});
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string text = out.Text();

    EXPECT_EQ(CountOf(text, "start writelog: "), 3u) << c.name;
    const std::string url = "http://" + c.address.value_or("") + "/vembrel.log.candle.1H";
    for (int i = 1; i <= 3; ++i) {
      EXPECT_NE(text.find(std::string(kRequested) + " " + url + " {\"a\":" + std::to_string(i) +
                          "} <nil>\n"),
                std::string::npos)
          << c.name << "\n"
          << text;
    }
    static const std::regex kEntry(R"re(time="[0-9T:+Z-]+" level=error msg="[^"\n]+"\n)re");
    EXPECT_GE(CountOf(err, "\n"), c.least_entries) << c.name << "\n" << err;
    EXPECT_LE(CountOf(err, "\n"), c.most_entries) << c.name << "\n" << err;
    std::size_t line_start = 0;
    for (std::size_t nl; (nl = err.find('\n', line_start)) != std::string::npos;
         line_start = nl + 1) {
      EXPECT_TRUE(std::regex_match(err.substr(line_start, nl + 1 - line_start), kEntry)) << err;
    }
    EXPECT_GE(taken[1] - taken[0], 45ms) << c.name;
    EXPECT_GE(taken[2] - taken[1], 45ms) << c.name;
  }
}

TEST_F(LogShipper, ErrorStatusIsPrintedAndNothingGoesToStandardError) {
  LogSink sink("500");
  SetCollector(sink.address());
  CapturedOutput out;
  ::testing::internal::CaptureStderr();
  // A status of 500 is still an answer, so it belongs in the printed line and leaves standard
  // error empty.
  ShipAll(out, {Record("{\"a\":1}", "vembrel.log.candle.4H", "i1")});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_NE(out.Text().find(std::string(kRequested) + " http://" + sink.address() +
                            "/vembrel.log.candle.4H {\"a\":1} &{500 Internal Server Error 500 "
                            "HTTP/1.1}\n"),
            std::string::npos)
      << out.Text();
  EXPECT_EQ(sink.Records().size(), 1u);  // not sent again
}

TEST_F(LogShipper, ChangedCollectorAddressTakesEffectWithTheNextPost) {
  LogSink first;
  LogSink second;
  CapturedOutput out;
  SetCollector(first.address());
  ShipAll(out, {Record("{\"n\":1}", "t", "i1")});
  // The shipper has been running since the first ShipAll and is not restarted, so the second
  // record can reach the new sink only if the address is read afresh.
  SetCollector(second.address());
  ShipAll(out, {Record("{\"n\":2}", "t", "i2")});

  auto a = first.Records();
  auto b = second.Records();
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0].at("body").as_string(), "{\"n\":1}");
  EXPECT_EQ(b[0].at("body").as_string(), "{\"n\":2}");
}

TEST_F(LogShipper, EmptyContentIsPostedEmptyWithTheJsonContentType) {
  LogSink sink;
  SetCollector(sink.address());
  CapturedOutput out;
  ShipAll(out, {Record("", "vembrel.log.candle.15m", "id")});
  auto records = sink.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("body").as_string(), "");
  EXPECT_EQ(records[0].at("content_type").as_string(), "application/json");
  EXPECT_EQ(records[0].at("replies").as_int64(), 2);  // the collector's double answer
  // The content is printed between two spaces, so when it is empty both stand next to each other
  // before the response.
  EXPECT_NE(out.Text().find("/vembrel.log.candle.15m  &{400 Bad Request 400 HTTP/1.1}\n"),
            std::string::npos)
      << out.Text();
}

TEST_F(LogShipper, TheConnectionOfAnEmptyPostIsNotReused) {
  // A server that answers once per request, so only the client decides
  // whether a connection is used again.
  testing::ScriptedHttpServer server([](const testing::RecordedRequest& r) {
    testing::ScriptedReply reply;
    reply.status = r.body.empty() ? 400 : 201;
    reply.reason = r.body.empty() ? "Bad Request" : "Created";
    return reply;
  });
  SetCollector("127.0.0.1:" + std::to_string(server.Port()));
  CapturedOutput out;
  // One post at a time, so each may pick up the pooled connection.
  for (const char* content : {"{\"n\":1}", "{\"n\":2}", "", "{\"n\":3}"}) {
    ShipAll(out, {Record(content, "vembrel.log.candle.15m", "id")});
  }
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].connection, requests[0].connection);  // ordinary posts share one
  EXPECT_EQ(requests[2].body, "");
  // A collector that answers an empty post twice leaves its second answer on the connection, where
  // the next post would read it as its own. Which connection the empty post itself used is left
  // open; what counts is that the following post does not share it.
  EXPECT_NE(requests[3].connection, requests[2].connection);
}

TEST_F(LogShipper, TagsWithPathAndLineCharactersStayOneSegmentAtThisCollector) {
  LogSink sink;
  SetCollector(sink.address());
  // Each tag holds something that would change the request if it were copied into the URL
  // unescaped: a query, a fragment, a line break that starts a new header, or dots that climb out
  // of the path. The last one already looks escaped, so its percent signs must be escaped as well.
  const std::string tags[] = {
      "vembrel.log.candle.a/b?c=d#e f",
      "vembrel.log.ticker.X HTTP/1.1\r\nHost: evil.example\r\n\r\nPOST /other",
      "../../admin",
      "..",
      "%2F%3F",
  };
  CapturedOutput out;
  // One tag is shipped at a time, so the sink's records stand in the order of the tags and can be
  // compared by index below.
  for (const std::string& tag : tags) ShipAll(out, {Record("{\"a\":1}", tag, "id")});

  auto records = sink.Records();
  ASSERT_EQ(records.size(), std::size(tags));
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string path(records[i].at("path").as_string());
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path[0], '/');
    const std::string segment = path.substr(1);
    EXPECT_EQ(segment.find_first_of("/?# \r\n"), std::string::npos) << path;
    // Decoding must give back the exact tag, so characters may be escaped but not removed or
    // replaced. For ".." this also shows that the segment was not resolved away on the way to the
    // sink.
    EXPECT_EQ(PercentDecoded(segment), tags[i]) << path;
    EXPECT_EQ(records[i].at("status").as_int64(), 201) << path;
  }
}

// The error entries of standard error, one per line.
std::vector<std::string> Entries(const std::string& err) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  // Entries are stored without their newline, and text after the last newline is left out.
  for (std::size_t nl; (nl = err.find('\n', start)) != std::string::npos; start = nl + 1) {
    entries.push_back(err.substr(start, nl - start));
  }
  return entries;
}

testing::ScriptedReply Created() {
  testing::ScriptedReply reply;
  reply.status = 201;
  reply.reason = "Created";
  return reply;
}

TEST_F(LogShipper, WhateverTheTagHoldsOnlyTheConfiguredCollectorIsReached) {
  testing::ScriptedHttpServer collector([](const testing::RecordedRequest&) { return Created(); });
  // Where a tag would send its record if it could choose the host.
  testing::ScriptedHttpServer elsewhere([](const testing::RecordedRequest&) { return Created(); });
  const std::string other = "127.0.0.1:" + std::to_string(elsewhere.Port());
  const std::string tags[] = {
      "vembrel.log.ticker.BTC-USDT",
      "x@" + other,
      "vembrel.log.candle.x@" + other,
      other,
      "@" + other + "/x",
      "a:b",
      "a/b",
      "a\\b",
      "100%",
      "a?b=" + other,
      "a#b",
      "a b",
      "a\r\nHost: " + other,
      std::string("nul\0", 4) + other,
  };
  struct Case {
    const char* name;
    std::string address;
  } cases[] = {{"empty", ""}, {"set", "127.0.0.1:" + std::to_string(collector.Port())}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetCollector(c.address);
    CapturedOutput out;
    std::vector<WriteLogRef> logs;
    for (const std::string& tag : tags) logs.push_back(Record("{\"a\":1}", tag, "id"));
    ::testing::internal::CaptureStderr();
    ShipAll(out, logs);
    const std::vector<std::string> entries = Entries(::testing::internal::GetCapturedStderr());
    const std::string text = out.Text();
    if (c.address.empty()) {
      EXPECT_EQ(CountOf(text, "} <nil>\n"), std::size(tags)) << text;
      // One cause: its entries are thinned (an earlier test may have had it).
      EXPECT_LE(entries.size(), 1u);
      for (const std::string& entry : entries) {
        EXPECT_NE(entry.find("msg=\"DRAVO_FluentBitUrl is unset or empty: posts need the log "
                             "collector's address, host[:port]\""),
                  std::string::npos)
            << entry;
      }
      EXPECT_EQ(collector.Connections(), 0);
      EXPECT_EQ(PostsInFlight(), 0) << "a refused post is no longer waited for";
    } else {
      EXPECT_TRUE(entries.empty());
      EXPECT_EQ(CountOf(text, "} &{201 Created 201 HTTP/1.1}\n"), std::size(tags)) << text;
      std::vector<std::string> segments;
      for (const auto& r : collector.Requests()) {
        EXPECT_EQ(r.Header("Host"), c.address);
        segments.push_back(PercentDecoded(r.target.substr(1)));
      }
      std::vector<std::string> want(std::begin(tags), std::end(tags));
      std::sort(segments.begin(), segments.end());
      std::sort(want.begin(), want.end());
      EXPECT_EQ(segments, want);
      // An ordinary tag goes on the wire as it is, so the collector's tag is unchanged.
      EXPECT_NE(text.find(" http://" + c.address + "/vembrel.log.ticker.BTC-USDT {"),
                std::string::npos);
      EXPECT_EQ(collector.Requests().front().target, "/vembrel.log.ticker.BTC-USDT");
    }
    EXPECT_EQ(elsewhere.Connections(), 0);
  }
}

TEST_F(LogShipper, AnAddressThatIsNoPlainHostAndPortSendsNothing) {
  testing::ScriptedHttpServer collector([](const testing::RecordedRequest&) { return Created(); });
  const std::string at = "127.0.0.1:" + std::to_string(collector.Port());
  // Each entry spoils a plain host and port in one way: a scheme, user information, a path, a
  // query, a fragment, a space on either side, a backslash, or a port that is missing, zero, above
  // 65535 or not a number.
  const std::string addresses[] = {"http://" + at, "user:s3cret@" + at, at + "/path",
                                   at + "?x=1",    at + "#f",           " " + at,
                                   at + " ",       at + "\\x",          "127.0.0.1:",
                                   "127.0.0.1:0",  "127.0.0.1:99999",   "127.0.0.1:x"};
  for (const std::string& address : addresses) {
    SCOPED_TRACE(address);
    SetCollector(address);
    CapturedOutput out;
    ::testing::internal::CaptureStderr();
    ShipAll(out, {Record("{\"a\":1}", "vembrel.log.candle.15m", "id")});
    const std::vector<std::string> entries = Entries(::testing::internal::GetCapturedStderr());
    EXPECT_NE(out.Text().find("/vembrel.log.candle.15m {\"a\":1} <nil>\n"), std::string::npos)
        << out.Text();
    // One record gives one entry, so a refused address is reported once and the post is not tried
    // again.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_NE(entries[0].find("msg=\"DRAVO_FluentBitUrl is not a plain host[:port]: it "),
              std::string::npos)
        << entries[0];
    // The entry may say what is wrong with the address but must not repeat the password in it,
    // since standard error usually ends up in logs.
    EXPECT_EQ(entries[0].find("s3cret"), std::string::npos);
  }
  EXPECT_EQ(collector.Connections(), 0);
}

TEST_F(LogShipper, EveryAnswerIsPrintedWithItsStatusAndOnlyNoAnswerIsAnError) {
  testing::ScriptedHttpServer collector([](const testing::RecordedRequest& r) {
    testing::ScriptedReply reply = Created();
    reply.body = "0123456789abcdefghij";
    // The tag picks the reply through the request target; "/created" matches no branch and gets
    // the plain 201 with the full body.
    if (r.target == "/refused") {
      reply.status = 500;
      reply.reason = "Internal Server Error";
    } else if (r.target == "/cut") {
      reply.fault = testing::ScriptedReply::Fault::kCloseInBody;
    } else if (r.target == "/interim") {
      reply.status = 101;
      reply.reason = "Switching Protocols";
      reply.close = true;
    }
    return reply;
  });
  SetCollector("127.0.0.1:" + std::to_string(collector.Port()));
  struct Case {
    const char* tag;
    const char* response;  // the last operand of the line
    const char* error;     // the message of the one error entry, or none
  } cases[] = {
      {"created", "&{201 Created 201 HTTP/1.1}", nullptr},
      {"refused", "&{500 Internal Server Error 500 HTTP/1.1}", nullptr},
      // The head arrived: an answer, even though its body broke off.
      {"cut", "&{201 Created 201 HTTP/1.1}", nullptr},
      {"interim", "<nil>", "no final answer: the server's last head has status 101, below 200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    CapturedOutput out;
    ::testing::internal::CaptureStderr();
    ShipAll(out, {Record("{\"a\":1}", c.tag, "id")});
    const std::vector<std::string> entries = Entries(::testing::internal::GetCapturedStderr());
    EXPECT_NE(out.Text().find(std::string(kRequested) +
                              " http://127.0.0.1:" + std::to_string(collector.Port()) + "/" +
                              c.tag + " {\"a\":1} " + c.response + "\n"),
              std::string::npos)
        << out.Text();
    if (c.error == nullptr) {
      EXPECT_TRUE(entries.empty());
    } else {
      ASSERT_EQ(entries.size(), 1u);
      // Entries drops the newline, so the closing quote of the message is the last character and
      // the text can be matched up to its end.
      EXPECT_TRUE(entries[0].ends_with(std::string("msg=\"") + c.error + "\"")) << entries[0];
    }
  }
}

TEST_F(LogShipper, PostsBeyondTheBoundInFlightFailAtOnce) {
  auto stalled = std::make_unique<LogSink>("stall");
  SetCollector(stalled->address());
  const std::size_t bound = MaxPostsInFlight();
  const std::size_t over = 3;
  ASSERT_GE(bound, 16u);
  ASSERT_LE(bound, 256u);
  CapturedOutput out;
  ::testing::internal::CaptureStderr();
  // Started directly, without the shipper's pace, so the bound is reached at once.
  runtime::RunUntilDone([](std::size_t bound, std::size_t over, const CapturedOutput& out,
                           const LogSink& stalled) -> Task<void> {
    for (std::size_t i = 0; i < bound + over; ++i) {
      Process(Record("{\"n\":1}", "vembrel.log.candle.1m", "id"));
    }
    EXPECT_TRUE(co_await WaitForText(out, " <nil>\n", over));
    // The posts within the bound reach the collector, which holds them.
    const auto deadline = Clock::now() + 10s;
    while (stalled.Records().size() < bound && Clock::now() < deadline) {
      co_await runtime::Sleep(20ms);
    }
  }(bound, over, out, *stalled));
  const std::vector<std::string> entries = Entries(::testing::internal::GetCapturedStderr());
  EXPECT_EQ(stalled->Records().size(), bound);
  EXPECT_EQ(CountOf(out.Text(), " <nil>\n"), over);
  // One cause: the first is written, the two after it within the minute are not.
  ASSERT_EQ(entries.size(), 1u);
  for (const std::string& entry : entries) {
    EXPECT_NE(entry.find("msg=\"" + std::to_string(bound) +
                         " posts to the log collector are in flight, as many as may be: the "
                         "collector is not answering, and this record is dropped\""),
              std::string::npos)
        << entry;
  }

  // The collector goes away: the held posts end, and their slots serve new posts.
  stalled.reset();
  runtime::RunUntilDone([](std::size_t n, const CapturedOutput& out) -> Task<void> {
    EXPECT_TRUE(co_await WaitForText(out, kRequested, n));
  }(bound + over, out));
  LogSink sink;
  SetCollector(sink.address());
  ShipAll(out, {Record("{\"n\":2}", "vembrel.log.candle.1m", "id")});
  EXPECT_TRUE(sink.WaitForRecords(1));
}

// A stop waits for what the shipper has taken: a record counts from its take until its post
// has its answer, and a collector that does not answer holds the wait to its deadline.
TEST_F(LogShipper, RecordsCountAsInFlightFromTheirTakeToTheEndOfTheirPost) {
  LogSink answering;
  LogSink stalling("stall");
  CapturedOutput out;
  runtime::RunUntilDone(
      [](CoreRef core, const LogSink& answering, const LogSink& stalling) -> Task<void> {
        SetCollector(answering.address());
        co_await core->WriteLogChan->Send(Record("{}", "stop.test", "1"));
        // Send has only just resumed this coroutine, so the record must be counted at its take;
        // counting from the start of the post would leave a gap in which a stop sees nothing to
        // wait for.
        EXPECT_EQ(PostsInFlight(), 1);  // taken, its post not yet started
        EXPECT_TRUE(co_await WaitPostsDone(runtime::Monotonic() + 5s));
        EXPECT_EQ(PostsInFlight(), 0);

        // Lets the pause after the first take run out, so the second record is offered to a
        // shipper that is ready for it.
        co_await runtime::Sleep(kTakePause);
        // The address may change here because the wait above has seen the first post finish; an
        // earlier change could have sent that record to the stalling sink.
        SetCollector(stalling.address());
        co_await core->WriteLogChan->Send(Record("{}", "stop.test", "2"));
        EXPECT_FALSE(co_await WaitPostsDone(runtime::Monotonic() + 300ms));
        // Reaching the deadline ends the wait but not the post, which goes on being counted.
        EXPECT_EQ(PostsInFlight(), 1);
      }(core_, answering, stalling));
  EXPECT_EQ(answering.Records().size(), 1u);
}

// A system error's text that a client may append to a failure's message, left over from an
// earlier post and so not the reason of this one.
constexpr char kStaleReason[] = R"re(( \([A-Za-z ]+\))?)re";

// The collector's port in an address it is reached at.
std::string At(const testing::ScriptedHttpServer& server) {
  return "127.0.0.1:" + std::to_string(server.Port());
}

TEST_F(LogShipper, EachPostGoesOutAsOneHeadOfFixedHeadersAndTheBodyAsItIs) {
  testing::ScriptedHttpServer collector([](const testing::RecordedRequest&) { return Created(); });
  SetCollector(At(collector));
  const std::string record = R"({"_id":"e9ee4a8208a86d393ecebb6","InstId":"ETH-USDT"})";
  CapturedOutput out;
  for (const std::string& content : {record, std::string(), record}) {
    ShipAll(out, {Record(content, "vembrel.log.candle.5m", "id")});
  }
  const auto requests = collector.Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.head, "POST /vembrel.log.candle.5m HTTP/1.1\r\nHost: " + At(collector) +
                          "\r\nUser-Agent: dravo/1.0\r\nAccept-Encoding: deflate, gzip, br, "
                          "zstd\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(r.body.size()) + "\r\n\r\n");
  }
  EXPECT_EQ(requests[0].body, record);
  EXPECT_EQ(requests[1].body, "");
  EXPECT_EQ(requests[2].body, record);
  // Each record's two lines, in the order of its post (a post left over from an earlier
  // test may print a line of its own in between).
  std::string text;
  const std::string all = out.Text();
  for (std::size_t start = 0, nl; (nl = all.find('\n', start)) != std::string::npos;
       start = nl + 1) {
    const std::string line = all.substr(start, nl + 1 - start);
    if (line.find("vembrel.log.candle.5m") != std::string::npos) text += line;
  }
  const std::string url = "http://" + At(collector) + "/vembrel.log.candle.5m";
  const std::string created = " &{201 Created 201 HTTP/1.1}\n";
  EXPECT_EQ(text, "start writelog: vembrel.log.candle.5m id\n" + std::string(kRequested) + " " +
                      url + " " + record + created + "start writelog: vembrel.log.candle.5m id\n" +
                      kRequested + " " + url + " " + created +
                      "start writelog: vembrel.log.candle.5m id\n" + kRequested + " " + url + " " +
                      record + created);
}

// How the collector ends an answer, or fails to give one, and what each post then prints,
// logs and leaves behind: a connection used again, or a fresh one for the next post.
TEST_F(LogShipper, EveryWayAnAnswerEndsGivesTheSameLineAndEntry) {
  using Fault = testing::ScriptedReply::Fault;
  struct Case {
    const char* name;
    std::function<void(testing::ScriptedReply&)> script;  // for the post under test
    bool reused;           // the post goes out on a connection kept from an earlier one
    const char* response;  // the last operand of its line
    const char* error;     // a pattern for the message of its one error entry, or none
    int sent;              // how often the collector read the post
    bool next_on_same;     // the next post goes out on the same connection
  } cases[] = {
      {"silent", [](auto& r) { r.fault = Fault::kCloseBeforeHead; }, false, "<nil>",
       "Server returned nothing \\(no headers, no data\\): Empty reply from server", 1, false},
      {"silent on a kept connection", [](auto& r) { r.fault = Fault::kCloseBeforeHead; }, true,
       "<nil>", "Server returned nothing \\(no headers, no data\\): Empty reply from server", 2,
       false},
      {"reset in the body", [](auto& r) { r.fault = Fault::kResetInBody; }, true,
       "&{201 Created 201 HTTP/1.1}", nullptr, 1, false},
      {"closed in the body", [](auto& r) { r.fault = Fault::kCloseInBody; }, true,
       "&{201 Created 201 HTTP/1.1}", nullptr, 1, false},
      {"continue, then the answer",
       [](auto& r) {
         r.interim = {{100, "Continue"}};
       },
       true, "&{201 Created 201 HTTP/1.1}", nullptr, 1, true},
      {"early hints, then the answer",
       [](auto& r) {
         r.interim = {{103, "Early Hints"}, {103, "Early Hints"}};
       },
       true, "&{201 Created 201 HTTP/1.1}", nullptr, 1, true},
      {"switching protocols",
       [](auto& r) {
         r.status = 101;
         r.reason = "Switching Protocols";
         r.body = "0123456789abcdefghij";
         r.close = true;
       },
       false, "<nil>", "no final answer: the server's last head has status 101, below 200", 1,
       false},
      {"announced close", [](auto& r) { r.close = true; }, true, "&{201 Created 201 HTTP/1.1}",
       nullptr, 1, false},
      {"HTTP/1.0",
       [](auto& r) {
         r.proto = "HTTP/1.0";
         r.status = 200;
         r.reason = "OK";
       },
       true, "&{200 OK 200 HTTP/1.0}", nullptr, 1, false},
      {"closed when idle", [](auto& r) { r.fault = Fault::kCloseAfterAnswer; }, true,
       "&{201 Created 201 HTTP/1.1}", nullptr, 1, false},
      {"a body to drop", [](auto& r) { r.body = std::string(100000, 'b'); }, true,
       "&{201 Created 201 HTTP/1.1}", nullptr, 1, true},
      {"an error status with a body",
       [](auto& r) {
         r.status = 503;
         r.reason = "Service Unavailable";
         r.body = "error: deferred ingress queue is full\n";
       },
       true, "&{503 Service Unavailable 503 HTTP/1.1}", nullptr, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScriptedHttpServer collector([&c](const testing::RecordedRequest& r) {
      testing::ScriptedReply reply = Created();
      if (r.target == "/case") c.script(reply);
      return reply;
    });
    SetCollector(At(collector));
    CapturedOutput out;
    if (c.reused) ShipAll(out, {Record("{\"n\":0}", "before", "id")});
    ::testing::internal::CaptureStderr();
    ShipAll(out, {Record("{\"n\":1}", "case", "id")});
    const std::vector<std::string> entries = Entries(::testing::internal::GetCapturedStderr());
    ShipAll(out, {Record("{\"n\":2}", "after", "id")});

    EXPECT_NE(out.Text().find(std::string(kRequested) + " http://" + At(collector) +
                              "/case {\"n\":1} " + c.response + "\n"),
              std::string::npos)
        << out.Text();
    if (c.error == nullptr) {
      EXPECT_TRUE(entries.empty()) << entries.front();
    } else {
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_TRUE(std::regex_match(
          entries[0], std::regex(std::string(R"re(time="[^"]+" level=error msg=")re") + c.error +
                                 kStaleReason + "\"")))
          << entries[0];
    }
    const auto requests = collector.Requests();
    ASSERT_EQ(requests.size(), (c.reused ? 1u : 0u) + c.sent + 1);
    const auto& last = requests.back();
    const auto& tested = requests[requests.size() - 2];
    EXPECT_EQ(last.target, "/after");
    EXPECT_EQ(last.connection == tested.connection, c.next_on_same);
    if (c.reused) {
      EXPECT_EQ(requests[1].connection, requests[0].connection);
    }
    EXPECT_NE(out.Text().find("/after {\"n\":2} &{201 Created 201 HTTP/1.1}\n"), std::string::npos);
  }
}

TEST_F(LogShipper, APostWithoutAnAnswerEndsAtItsTimeOut) {
  testing::ScriptedHttpServer collector([](const testing::RecordedRequest& r) {
    testing::ScriptedReply reply = Created();
    if (r.target == "/hang") reply.fault = testing::ScriptedReply::Fault::kHangBeforeHead;
    return reply;
  });
  SetCollector(At(collector));
  CapturedOutput out;
  ShipAll(out, {Record("{\"n\":0}", "before", "id")});
  ::testing::internal::CaptureStderr();
  const auto start = Clock::now();
  runtime::RunUntilDone([](const CapturedOutput& out) -> Task<void> {
    Process(Record("{\"n\":1}", "hang", "id"));
    EXPECT_TRUE(co_await WaitForText(
        out, " <nil>\n", 1,
        std::chrono::duration_cast<std::chrono::milliseconds>(kPostTimeout + 30s)));
  }(out));
  const auto took = Clock::now() - start;
  const std::vector<std::string> entries = Entries(::testing::internal::GetCapturedStderr());
  EXPECT_GE(took, kPostTimeout);
  EXPECT_LT(took, kPostTimeout + 10s);
  EXPECT_NE(out.Text().find(" http://" + At(collector) + "/hang {\"n\":1} <nil>\n"),
            std::string::npos);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      entries[0], std::regex(R"re(time="[^"]+" level=error msg="Timeout was reached: )re"
                             R"re(Operation timed out after 6[0-9]{4} milliseconds )re"
                             R"re(with 0 bytes received)re" +
                             std::string(kStaleReason) + "\"")))
      << entries[0];
  EXPECT_EQ(collector.Requests().size(), 2u);
}

// Polls, with the loop running, until the collector has read `n` requests.
Task<bool> WaitForRequests(const testing::ScriptedHttpServer& collector, std::size_t n) {
  const auto deadline = Clock::now() + 10s;
  while (collector.Requests().size() < n) {
    if (Clock::now() >= deadline) co_return false;
    co_await runtime::Sleep(5ms);
  }
  co_return true;
}

testing::ScriptedReply HangingAt(const testing::RecordedRequest& r) {
  testing::ScriptedReply reply = Created();
  if (r.target == "/hang") reply.fault = testing::ScriptedReply::Fault::kHangBeforeHead;
  return reply;
}

// The end of a stop cuts a post that a hung collector never answers: at once,
// without its line or an error entry, on a kept connection as on a new one.
TEST_F(LogShipper, CutPostsEndsAPostTheCollectorNeverAnswersAtOnce) {
  testing::ScriptedHttpServer collector(HangingAt);
  SetCollector(At(collector));
  CapturedOutput out;
  ShipAll(out, {Record("{\"n\":0}", "before", "id")});  // leaves a kept connection
  ::testing::internal::CaptureStderr();
  Clock::duration took{};
  runtime::RunUntilDone(
      [](const testing::ScriptedHttpServer& collector, Clock::duration& took) -> Task<void> {
        Process(Record("{\"n\":1}", "hang", "id"));
        Process(Record("{\"n\":2}", "hang", "id"));  // finds no kept connection left
        EXPECT_TRUE(co_await WaitForRequests(collector, 3));
        const auto start = Clock::now();
        co_await CutPosts();
        took = Clock::now() - start;
      }(collector, took));
  EXPECT_LT(took, 2s);
  EXPECT_EQ(PostsInFlight(), 0);
  EXPECT_EQ(collector.Connections(), 2);
  EXPECT_EQ(out.Text().find("/hang"), std::string::npos) << out.Text();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A cancelled post completes as cancelled, and its connection is not kept:
// the next post to the same collector opens one of its own.
TEST_F(LogShipper, ACancelledPostEndsAsCancelledAndItsConnectionIsNotKept) {
  testing::ScriptedHttpServer collector(HangingAt);
  const std::string address = At(collector);
  runtime::RunUntilDone([](const testing::ScriptedHttpServer& collector,
                           std::string address) -> Task<void> {
    const CollectorAnswer first =
        co_await PostToCollector(address, "/ok", Record("{}", "ok", "id"), true, kPostTimeout);
    EXPECT_EQ(first.status, 201);

    runtime::StopGroup group;
    bool returned = false;
    group.Spawn([](std::string address, bool& returned) -> Task<void> {
      co_await PostToCollector(address, "/hang", Record("{}", "hang", "id"), true, kPostTimeout);
      returned = true;
    }(address, returned));
    EXPECT_TRUE(co_await WaitForRequests(collector, 2));
    EXPECT_EQ(collector.Requests()[1].connection, 1);  // it took the kept connection
    const auto start = Clock::now();
    group.Stop();
    EXPECT_TRUE(co_await group.WaitEnded(start + 2s));
    EXPECT_FALSE(returned);

    const CollectorAnswer next =
        co_await PostToCollector(address, "/ok", Record("{}", "ok", "id"), true, kPostTimeout);
    EXPECT_EQ(next.status, 201);
  }(collector, address));
  ASSERT_EQ(collector.Requests().size(), 3u);
  EXPECT_EQ(collector.Requests()[2].connection, 2);
}

constexpr auto kTimeOut = 2s;

// A kept connection's deadline timer stays armed for the earlier post's
// deadline; when that passes it must hand the post under way its own whole
// time-out, not end it early, and a post that never gets its answer still
// ends at its own deadline.
TEST_F(LogShipper, EachPostOnAKeptConnectionHasItsWholeTimeOut) {
  testing::ScriptedHttpServer collector(HangingAt);
  const std::string address = At(collector);
  std::chrono::nanoseconds hang_took{};
  CollectorAnswer hang;
  runtime::RunUntilDone([](std::string address, std::chrono::nanoseconds& took,
                           CollectorAnswer& hang) -> Task<void> {
    const CollectorAnswer first =
        co_await PostToCollector(address, "/ok", Record("{}", "ok", "id"), true, kTimeOut);
    EXPECT_EQ(first.status, 201);
    co_await runtime::Sleep(1s);  // the first post's deadline is 1 s away now
    const auto start = Clock::now();
    hang = co_await PostToCollector(address, "/hang", Record("{}", "hang", "id"), true, kTimeOut);
    took = Clock::now() - start;
  }(address, hang_took, hang));
  ASSERT_EQ(collector.Requests().size(), 2u);
  EXPECT_EQ(collector.Requests()[1].connection, 1);  // on the kept connection
  EXPECT_FALSE(hang.answered);
  EXPECT_GE(hang_took, kTimeOut);
  EXPECT_LT(hang_took, kTimeOut + 5s);
}

TEST_F(LogShipper, ARefusedConnectionNamesTheAddressAndTheReason) {
  const int port = testing::FreeLoopbackPort();
  SetCollector("127.0.0.1:" + std::to_string(port));
  CapturedOutput out;
  ::testing::internal::CaptureStderr();
  ShipAll(out, {Record("{\"n\":1}", "t", "id")});
  const std::vector<std::string> entries = Entries(::testing::internal::GetCapturedStderr());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      entries[0], std::regex(R"re(time="[^"]+" level=error msg="Couldn't connect to server: )re"
                             R"re(Failed to connect to 127\.0\.0\.1 port )re" +
                             std::to_string(port) +
                             R"re( after [0-9]+ ms: Couldn't connect to server \(Connection )re"
                             R"re(refused\)")re")))
      << entries[0];
}

TEST_F(LogShipper, ANameThatDoesNotResolveIsAFailedPost) {
  SetCollector("nonexistent.invalid:9880");
  CapturedOutput out;
  ::testing::internal::CaptureStderr();
  ShipAll(out, {Record("{\"n\":1}", "t", "id")});
  const std::vector<std::string> entries = Entries(::testing::internal::GetCapturedStderr());
  EXPECT_NE(out.Text().find(" http://nonexistent.invalid:9880/t {\"n\":1} <nil>\n"),
            std::string::npos);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].find(
                "msg=\"Couldn't resolve host name: Could not resolve host: nonexistent.invalid"),
            std::string::npos)
      << entries[0];
}

// Posts in flight at once each have a connection of their own; of those, a few are kept
// for the posts that follow, and the rest are closed.
TEST_F(LogShipper, PostsAtOnceTakeConnectionsOfTheirOwnAndAFewAreKept) {
  testing::ScriptedHttpServer collector([](const testing::RecordedRequest&) {
    testing::ScriptedReply reply = Created();
    reply.delay_before_head = 300ms;  // so that every post of a burst is in flight at once
    return reply;
  });
  SetCollector(At(collector));
  CapturedOutput out;
  constexpr std::size_t kBurst = 8;
  for (int round = 1; round <= 2; ++round) {
    runtime::RunUntilDone([](const CapturedOutput& out, std::size_t want) -> Task<void> {
      for (std::size_t i = 0; i < kBurst; ++i) Process(Record("{\"n\":1}", "burst", "id"));
      EXPECT_TRUE(co_await WaitForText(out, " &{201 Created 201 HTTP/1.1}\n", want));
    }(out, kBurst * round));
  }
  EXPECT_EQ(collector.Requests().size(), 2 * kBurst);
  // The first burst opened one each; the second reused the four kept and opened the rest.
  EXPECT_EQ(collector.Connections(), static_cast<int>(kBurst + kBurst - 4));
}

// A proxy named in the environment carries the posts, as it carries any HTTP client's.
TEST_F(LogShipper, AProxyInTheEnvironmentCarriesThePosts) {
  testing::ScriptedHttpServer proxy([](const testing::RecordedRequest&) { return Created(); });
  const std::string collector = "127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  SetCollector(collector);
  // The suite's runner exempts loopback from every proxy; this test wants the proxy used.
  std::vector<std::pair<std::string, std::string>> exemptions;
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* value = std::getenv(name)) exemptions.emplace_back(name, value);
    unsetenv(name);
  }
  setenv("http_proxy", proxy.Url().c_str(), 1);
  CapturedOutput out;
  ::testing::internal::CaptureStderr();
  ShipAll(out, {Record("{\"n\":1}", "vembrel.log.candle.5m", "id")});
  const std::string err = ::testing::internal::GetCapturedStderr();
  unsetenv("http_proxy");
  for (const auto& [name, value] : exemptions) setenv(name.c_str(), value.c_str(), 1);
  EXPECT_EQ(err, "");
  EXPECT_NE(out.Text().find(" http://" + collector +
                            "/vembrel.log.candle.5m {\"n\":1} &{201 Created 201 HTTP/1.1}\n"),
            std::string::npos)
      << out.Text();
  const auto requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "http://" + collector + "/vembrel.log.candle.5m");
  EXPECT_EQ(requests[0].body, "{\"n\":1}");
}

}  // namespace
}  // namespace dravo::logship
