// The metrics registry as the working modules move it, the text a scrape
// gives, the process figures from /proc, and the endpoint's address and routes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "ops/endpoint.h"
#include "ops/metrics.h"
#include "ops/process_metrics.h"
#include "ops/registry.h"

namespace dravo::ops {
namespace {

// The value of one series in a scrape (name with its labels as written),
// or -1 when the scrape has no such series.
double Value(const std::string& series) {
  // Each call makes a new scrape, so a value kept from before a change stays as it was and can be
  // compared with a later one.
  std::istringstream in(Scrape());
  for (std::string line; std::getline(in, line);) {
    // The space right after the name is what makes the match exact. Without it "dravo_leader"
    // would also match the line of "dravo_leadership_changes_total". Lines of help and type start
    // with "#" and so never match.
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
        line[series.size()] == ' ') {
      return std::strtod(line.c_str() + series.size() + 1, nullptr);
    }
  }
  return -1;
}

TEST(OpsMetrics, EachCallMovesItsSeriesByExactlyOne) {
  struct Case {
    const char* series;
    void (*bump)();
  };
  // The lambdas capture nothing, so they convert to the plain function pointer that bump is. Calls
  // that take an argument need such a wrapper.
  const Case cases[] = {
      {"dravo_ticker_snapshots_total{outcome=\"done\"}", TickerSnapshotDone},
      {"dravo_ticker_snapshots_total{outcome=\"failed\"}", TickerSnapshotFailed},
      {"dravo_candle_requests_taken_total", CandleRequestTaken},
      {"dravo_candle_requests_ended_total", CandleRequestEnded},
      {"dravo_candle_requests_failed_total{cause=\"refused\"}",
       [] { CandleRequestFailed(RequestFailure::kRefused); }},
      {"dravo_candle_requests_failed_total{cause=\"fetch\"}",
       [] { CandleRequestFailed(RequestFailure::kFetch); }},
      {"dravo_candle_rows_posted_total", CandleRowPosted},
      {"dravo_candle_rows_stored_total", CandleRowStored},
      {"dravo_candle_rows_refused_total", CandleRowRefused},
      {"dravo_log_posts_sent_total", LogPostSent},
      {"dravo_log_posts_failed_total", LogPostFailed},
      {"dravo_log_posts_answered_total{class=\"2xx\"}", [] { LogPostAnswered(201); }},
      {"dravo_log_posts_answered_total{class=\"5xx\"}", [] { LogPostAnswered(503); }},
      {"dravo_log_posts_answered_total{class=\"other\"}", [] { LogPostAnswered(0); }},
      {"dravo_redis_command_errors_total{command=\"ZADD\"}", [] { RedisCommandFailed("ZADD"); }},
      {"dravo_candle_requests_failed_total{cause=\"exchange\"}",
       [] { CandleRequestFailed(RequestFailure::kExchange); }},
      {"dravo_leadership_changes_total", LeadershipChanged},
      {"dravo_requests_recovered_total{from=\"self\"}",
       [] { RequestsRecovered(RecoveredFrom::kSelf, 1); }},
      {"dravo_requests_recovered_total{from=\"dead_instance\"}",
       [] { RequestsRecovered(RecoveredFrom::kDeadInstance, 1); }},
  };
  for (const Case& c : cases) {
    // The registry is shared by the whole process and other tests move the same series, so the
    // checks compare with the value before and not with zero.
    const double before = Value(c.series);
    // Value gives -1 for a series that is not there, so this also requires each of these series to
    // be in the scrape before its own bump.
    ASSERT_GE(before, 0) << c.series;
    c.bump();
    EXPECT_EQ(Value(c.series), before + 1) << c.series;
  }
}

TEST(OpsMetrics, LevelsLeadingAndRecoveredRequests) {
  SetLeading(true);
  EXPECT_EQ(Value("dravo_leader"), 1);
  SetLeading(false);
  EXPECT_EQ(Value("dravo_leader"), 0);
  const std::string dead = "dravo_requests_recovered_total{from=\"dead_instance\"}";
  // The series of the other label value is read as well, to show that the 25 are added to one
  // origin and do not leak into the other.
  const double self = Value("dravo_requests_recovered_total{from=\"self\"}");
  const double before = Value(dead);
  RequestsRecovered(RecoveredFrom::kDeadInstance, 25);
  EXPECT_EQ(Value(dead), before + 25);
  EXPECT_EQ(Value("dravo_requests_recovered_total{from=\"self\"}"), self);
  SetRedisUp(true);
  EXPECT_EQ(Value("dravo_redis_up"), 1);
  SetRedisUp(false);
  EXPECT_EQ(Value("dravo_redis_up"), 0);
  SetProcessingListLength(7);
  EXPECT_EQ(Value("dravo_processing_list_length"), 7);
}

TEST(OpsMetrics, BuildInfoCarriesVersionBranchAndCommit) {
  const std::string scrape = Scrape();
  // The newline in front ties the match to the start of a line, which passes over the "# HELP" and
  // "# TYPE" lines that hold the same name.
  const size_t at = scrape.find("\ndravo_build_info{");
  ASSERT_NE(at, std::string::npos) << scrape;
  // at is the newline before the line, so the text starts at at + 1 and the length leaves out both
  // newlines. With newlines at 10 and 60 that is substr(11, 49), the characters 11 to 59.
  const std::string line = scrape.substr(at + 1, scrape.find('\n', at + 1) - at - 1);
  for (const char* label : {"version=\"", "branch=\"", "commit=\""}) {
    EXPECT_NE(line.find(label), std::string::npos) << line;
  }
  // The facts are in the labels; the value itself is a constant 1.
  EXPECT_EQ(line.substr(line.size() - 2), " 1") << line;
}

TEST(OpsMetrics, PostsInFlightFromSentToAnsweredOrFailed) {
  // The level need not be zero here: the table test above reports more answers and failures than
  // sends. Only the difference counts.
  const double idle = Value("dravo_log_posts_in_flight");
  LogPostSent();
  LogPostSent();
  EXPECT_EQ(Value("dravo_log_posts_in_flight"), idle + 2);
  // Any answer ends a post's flight, a 404 as well. A failure ends it too, so each send must be
  // followed by one or the other, not both.
  LogPostAnswered(404);
  LogPostFailed();
  EXPECT_EQ(Value("dravo_log_posts_in_flight"), idle);
}

TEST(OpsMetrics, ARedisCommandOutsideTheKnownOnesGetsItsSeriesAtItsFirstError) {
  // These figures are absolute, -1 and then 2, so they hold only while no other test in this
  // process reports a failed XADD before this one.
  EXPECT_EQ(Value("dravo_redis_command_errors_total{command=\"XADD\"}"), -1);
  RedisCommandFailed("XADD");
  RedisCommandFailed("XADD");
  EXPECT_EQ(Value("dravo_redis_command_errors_total{command=\"XADD\"}"), 2);
}

TEST(OpsMetrics, ExchangeCallsLandInTheirEndpointsHistogram) {
  // The text stops after le= so that each bound can be appended with its quotes and closing brace.
  const std::string bucket =
      "dravo_exchange_request_duration_seconds_bucket{endpoint=\"/api/v5/market/tickers\",le=";
  const double fast = Value(bucket + "\"0.05\"}");
  const double slow = Value(bucket + "\"1\"}");
  const double count =
      Value("dravo_exchange_request_duration_seconds_count{endpoint=\"/api/v5/market/tickers\"}");
  ExchangeCall(EndpointOf("/api/v5/market/tickers?instType=SPOT"), std::chrono::milliseconds(300),
               "");
  // Buckets are cumulative and in seconds: 300 ms is 0.3, above the bound 0.05 and below 1, so the
  // first stays as it was and the second grows by one.
  EXPECT_EQ(Value(bucket + "\"0.05\"}"), fast);
  EXPECT_EQ(Value(bucket + "\"1\"}"), slow + 1);
  EXPECT_EQ(
      Value("dravo_exchange_request_duration_seconds_count{endpoint=\"/api/v5/market/tickers\"}"),
      count + 1);
  EXPECT_EQ(EndpointOf("/api/v5/public/time"), Endpoint::kServerTime);
  EXPECT_EQ(EndpointOf("/api/v5/market/candles?instId=BTC-USDT&bar=15m"), Endpoint::kCandles);
  // The path must match as a whole: this one begins with the text of the candles path and still is
  // another endpoint.
  EXPECT_EQ(EndpointOf("/api/v5/market/candlesticks"), Endpoint::kOther);
}

// A failed call counts under its endpoint and code; a good one under none. Codes come from
// outside, so their series are made at their first failure and capped.
TEST(OpsMetrics, FailedExchangeCallsCountByEndpointAndCode) {
  // Value compares text, so the labels must stand in the order the scrape writes them, code before
  // endpoint.
  const auto series = [](const std::string& code, const std::string& endpoint) {
    return "dravo_exchange_requests_failed_total{code=\"" + code + "\",endpoint=\"" + endpoint +
           "\"}";
  };
  const std::string candles_51001 = series("51001", "/api/v5/market/candles");
  const std::string tickers_transport = series("transport", "/api/v5/market/tickers");
  EXPECT_EQ(Value(candles_51001), -1);
  ExchangeCall(Endpoint::kCandles, std::chrono::milliseconds(5), "51001");
  ExchangeCall(Endpoint::kCandles, std::chrono::milliseconds(5), "51001");
  // An empty code means the call succeeded, so of these three candle calls two are counted as
  // failed.
  ExchangeCall(Endpoint::kCandles, std::chrono::milliseconds(5), "");
  ExchangeCall(Endpoint::kTickers, std::chrono::milliseconds(5), "transport");
  EXPECT_EQ(Value(candles_51001), 2);
  EXPECT_EQ(Value(tickers_transport), 1);
  // A hundred different codes, 60000 to 60099, run past the cap. Codes beyond it are counted
  // together under "other"; at least 30 must land there, so the cap can move somewhat without
  // breaking the test.
  for (int i = 0; i < 100; ++i) {
    ExchangeCall(Endpoint::kOther, std::chrono::milliseconds(5), std::to_string(60000 + i));
  }
  EXPECT_GE(Value(series("other", "other")), 30);
  EXPECT_EQ(Value(series("60099", "other")), -1);
}

TEST(OpsMetrics, LastFetchThatBroughtRowsByBar) {
  const auto before = std::chrono::system_clock::now();
  CandleFetchBroughtRows("15m");
  const double at = Value("dravo_candle_last_fetch_timestamp_seconds{bar=\"15m\"}");
  EXPECT_GE(at, std::chrono::duration<double>(before.time_since_epoch()).count() - 1e-3);
  // A bar's series appears with its first fetch that brought rows; until then it is absent, not
  // zero.
  EXPECT_EQ(Value("dravo_candle_last_fetch_timestamp_seconds{bar=\"2D\"}"), -1);
}

TEST(OpsMetrics, LastGoodSnapshotIsTheTimeOfTheLastDoneOne) {
  const auto before = std::chrono::system_clock::now();
  TickerSnapshotDone();
  // The failure comes after the good snapshot on purpose: it must not clear or move the time that
  // was kept.
  TickerSnapshotFailed();
  const auto last = LastGoodTickerSnapshot();
  ASSERT_TRUE(last.has_value());
  EXPECT_GE(*last, before);
  EXPECT_LE(*last, std::chrono::system_clock::now());
  const double gauge = Value("dravo_ticker_last_good_snapshot_timestamp_seconds");
  // The function and the gauge must tell the same moment. The margin of a millisecond allows for
  // rounding on the way through a double and the scrape's text.
  EXPECT_NEAR(gauge, std::chrono::duration<double>(last->time_since_epoch()).count(), 1e-3);
}

TEST(OpsMetrics, ProcessSeriesDescribeThisProcess) {
  EXPECT_GT(Value("process_resident_memory_bytes"), 1e5);
  EXPECT_GE(Value("process_cpu_seconds_total"), 0);
  const double fds = Value("process_open_fds");
  // One more open descriptor must raise the count by exactly one. Whatever the scrape itself holds
  // open while counting is in both readings and cancels out.
  const int extra = dup(0);
  EXPECT_EQ(Value("process_open_fds"), fds + 1);
  close(extra);
  const double start = Value("process_start_time_seconds");
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The bounds are loose: the start must lie within the last hour, so the test binary may not have
  // been running longer than that. The second allowed on the other side covers coarse clock ticks.
  EXPECT_GT(start, now - 3600);
  EXPECT_LE(start, now + 1);
}

TEST(OpsMetrics, ProcStatFieldsAfterACommandNameWithSpacesAndParentheses) {
  // pid (comm) state ppid ... utime=14 stime=15 ... starttime=22 vsize=23 rss=24
  std::string text = "4242 (a) b (c) S 1 2 3 4 5 6 7 8 9 10 300 200 0 0 20 0 1 0 5000 81920 25";
  // The field after rss does not fit a signed 64-bit integer, and the line must still parse.
  text += " 18446744073709551615 0 0\n";
  // The command name here is "a) b (c", so the fields are counted from the last closing
  // parenthesis. At 100 ticks a second, 300 + 200 ticks are 5 seconds of CPU and 5000 ticks are 50
  // seconds after boot. The virtual size is already in bytes; the resident size is in pages, 25 of
  // 4096 bytes.
  const auto stat = ParseProcStat(text, 100, 4096);
  ASSERT_TRUE(stat.has_value());
  EXPECT_DOUBLE_EQ(stat->cpu_seconds, 5.0);
  EXPECT_DOUBLE_EQ(stat->start_after_boot, 50.0);
  EXPECT_EQ(stat->virtual_bytes, 81920u);
  EXPECT_EQ(stat->resident_bytes, 25u * 4096u);
  // A line that ends before the needed fields gives no value at all, not one partly filled with
  // zeros.
  EXPECT_FALSE(ParseProcStat("4242 (short) S 1 2", 100, 4096).has_value());
  EXPECT_FALSE(ParseProcStat("no parentheses", 100, 4096).has_value());
}

TEST(OpsEndpoint, ListenAddresses) {
  struct Case {
    const char* text;
    const char* address;  // nullptr: refused
    unsigned short port;
  };
  const Case cases[] = {
      {"127.0.0.1:9464", "127.0.0.1", 9464},
      {"0.0.0.0:1", "0.0.0.0", 1},
      {"[::1]:9464", "::1", 9464},
      {"localhost:80", "127.0.0.1", 80},
      {"127.0.0.1", nullptr, 0},
      {"127.0.0.1:", nullptr, 0},
      {"127.0.0.1:0", nullptr, 0},
      {"127.0.0.1:65536", nullptr, 0},
      {"127.0.0.1:94x", nullptr, 0},
      {"::1:9464", nullptr, 0},
      {"example.com:9464", nullptr, 0},
      {":9464", nullptr, 0},
      {"http://127.0.0.1:9464", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const Case& c : cases) {
    const auto parsed = ParseListenAddress(c.text);
    if (c.address == nullptr) {
      ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.text;
      // The refusal must quote the text as it was given; for an empty text that is a pair of
      // quotes.
      EXPECT_NE(std::get<std::string>(parsed).find(std::string("\"") + c.text + "\""),
                std::string::npos);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<boost::asio::ip::tcp::endpoint>(parsed)) << c.text;
    const auto& endpoint = std::get<boost::asio::ip::tcp::endpoint>(parsed);
    EXPECT_EQ(endpoint.address().to_string(), c.address) << c.text;
    EXPECT_EQ(endpoint.port(), c.port) << c.text;
  }
}

TEST(OpsEndpoint, Routes) {
  // An empty optional means ready. A text is the reason for not being ready, and Route sends it as
  // the body of the 503.
  const std::optional<std::string> ready;
  const std::optional<std::string> not_ready = "redis does not answer: connection refused";
  struct Case {
    const char* method;
    const char* target;
    bool ready;
    unsigned status;
    const char* body_start;
  };
  // "/healthz" answers 200 even when not ready, so only "/readyz" depends on the state passed in.
  // A query is ignored, but otherwise the path must match exactly: "/metrics/" and the absolute
  // form are not found.
  const Case cases[] = {
      {"GET", "/healthz", false, 200, "ok\n"},
      {"GET", "/readyz", true, 200, "ready\n"},
      {"GET", "/readyz?verbose", false, 503, "redis does not answer: connection refused\n"},
      {"GET", "/metrics", true, 200, "# HELP"},
      {"POST", "/metrics", true, 405, "only GET"},
      {"DELETE", "/readyz", true, 405, "only GET"},
      {"GET", "/", true, 404, "not found"},
      {"GET", "/metrics/", true, 404, "not found"},
      {"GET", "http://x/metrics", true, 404, "not found"},
  };
  for (const Case& c : cases) {
    // The method counts as well as the path: "DELETE /readyz" does not ask for readiness and gets
    // the 405.
    EXPECT_EQ(
        AsksReadiness(c.method, c.target),
        std::string_view(c.method) == "GET" && std::string_view(c.target).find("/readyz") == 0)
        << c.target;
    const Answer answer = Route(c.method, c.target, c.ready ? ready : not_ready);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target;
    // rfind from position 0 can match only at the start, so this is a prefix check. The metrics
    // text changes from scrape to scrape, so only its beginning is compared.
    EXPECT_EQ(answer.body.rfind(c.body_start, 0), 0u) << c.target << ": " << answer.body;
  }
  // A Prometheus scraper picks its parser by this header, so it must name the text format that the
  // body is written in.
  EXPECT_EQ(Route("GET", "/metrics", ready).content_type,
            "text/plain; version=0.0.4; charset=utf-8");
}

}  // namespace
}  // namespace dravo::ops
