// Candle answers the exchange would rarely give, served by a scripted
// loopback exchange, through the running consumer with the real log shipper,
// log-sink and redis-server: rows that are not well formed, the pause of
// span / rows after each store, the price cases and unreadable texts.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "candle/consumer.h"
#include "candle_fixture.h"
#include "logship/shipper.h"
#include "support/capture.h"
#include "support/scripted_http_server.h"
#include "support/servers.h"

namespace dravo::candle {
namespace {

using namespace std::chrono_literals;
using dravo::testing::CapturedOutput;
using dravo::testing::LogSink;
using dravo::testing::RecordedRequest;
using dravo::testing::ScriptedHttpServer;
using dravo::testing::ScriptedReply;
using testing::LinesStartingWith;
using testing::MakeCore;
using testing::RedisServer;
using testing::RunFor;
using testing::RunUntil;
using testing::Subscriber;
using testing::Worker;

// Row i carries kFirstTs + i * kBarMs, so every timestamp a test names can be worked out: row 10
// is 1733925600000 + 10 * 900000 = 1733934600000.
constexpr int64_t kFirstTs = 1733925600000;  // 2024-12-11T14:00:00Z
constexpr int64_t kBarMs = 15 * 60 * 1000;

// The search resumes one character after each hit, so overlapping matches count too. Callers put
// the line end into the needle where a number could go on, as in "100\n", which keeps 100 from
// matching 1000.
std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A well-formed row of nine texts, i bars after kFirstTs.
std::string Row(int i, const std::string& vol = "2", const std::string& vol_ccy = "84000",
                const std::string& high = "42100") {
  // The arguments go between the quotes unescaped. vol is the sixth text and vol_ccy both the
  // seventh and the eighth; the price under test is vol_ccy / vol, by default 84000 / 2 = 42000.
  return R"([")" + std::to_string(kFirstTs + i * kBarMs) + R"(","42000",")" + high +
         R"(","41900","42050",")" + vol + R"(",")" + vol_ccy + R"(",")" + vol_ccy + R"(","1"])";
}

// A comma goes before each row but the first, and no rows at all give "data":[], a valid answer
// with a count of 0.
std::string Answer(const std::vector<std::string>& rows) {
  std::string data;
  for (const std::string& r : rows) data += (data.empty() ? "" : ",") + r;
  return R"({"code":"0","msg":"","data":[)" + data + "]}";
}

// Milliseconds of an ISO time such as 2024-12-11T14:00:00.123Z.
int64_t IsoMs(const std::string& iso) {
  // strptime fills in only the fields it parses, so the struct starts zeroed. The text up to and
  // including the dot is 20 characters long, so the milliseconds are at 20 to 22; a time without a
  // fraction is exactly 20 long and counts as 0 ms. timegm reads the fields as UTC whatever TZ
  // says.
  struct tm tm {};
  strptime(iso.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  const int64_t ms = iso.size() > 20 ? std::stoll(iso.substr(20, 3)) : 0;
  return static_cast<int64_t>(timegm(&tm)) * 1000 + ms;
}

// The times between records arriving at the collector, shortest first.
std::vector<int64_t> SortedGapsMs(const std::vector<boost::json::object>& records) {
  // n records give n - 1 gaps, and fewer than two give none. Callers check the number of records
  // before they take front() or the median.
  std::vector<int64_t> gaps;
  for (std::size_t i = 1; i < records.size(); ++i) {
    gaps.push_back(IsoMs(std::string(records[i].at("time").as_string())) -
                   IsoMs(std::string(records[i - 1].at("time").as_string())));
  }
  std::sort(gaps.begin(), gaps.end());
  return gaps;
}

// Each test gets its own redis-server, scripted exchange and log collector, with the real shipper
// and consumer running between them. A test pushes a request onto restQueue, drives the runtime
// until the effects show, and then reads them from standard output, Redis, the subscriber and the
// collector.
class CandleRows : public ::testing::Test {
 protected:
  // The members are built before SetUp runs, so the servers are up and the sink's address is known
  // here. The environment is complete before the shipper and the consumer are started. tzset makes
  // the C library take up the new TZ.
  void SetUp() override {
    setenv("TZ", "UTC0", 1);
    tzset();
    setenv("DRAVO_FluentBitUrl", sink_.address().c_str(), 1);
    setenv("DRAVO_SAVECANDLE", "true", 1);
    runtime::Spawn(logship::WriteLogProcess(core_));
    consumer_ = std::make_unique<Worker>(LoopSaveCandle(
        core_, std::make_shared<TakenRequests>(ProcessingListName("test"), kDefaultBacklog)));
  }
  // The consumer goes first, while the settings it ran under are still in place. The environment
  // belongs to the whole process, so whatever stayed set would reach the next test.
  void TearDown() override {
    consumer_.reset();
    unsetenv("DRAVO_SAVECANDLE");
    unsetenv("DRAVO_FluentBitUrl");
    unsetenv("APP_ENV");
    unsetenv("TZ");
    tzset();
  }

  // The answer the scripted exchange gives for an instrument.
  static std::string AnswerFor(const std::string& target) {
    // The instrument in the request target chooses the answer, so a test picks its scenario by the
    // InstId it pushes.
    if (target.find("instId=MALFORMED-USDT") != std::string::npos) {
      std::vector<std::string> rows;
      for (int i = 0; i < 100; ++i) rows.push_back(Row(i));
      // The broken rows keep the timestamps that rows 10, 50 and 99 would have had, so the test
      // can name the keys that must not exist.
      rows[10] = R"(["1733934600000","1","2","3","4","5"])";            // six elements
      rows[50] = R"([1733970600000,"1","2","3","4","5","6","7","1"])";  // a number first
      rows[99] = R"(["1734014700000","1","2","3","4","5",null])";       // null volume in currency
      return Answer(rows);
    }
    if (target.find("instId=MOSTLYBAD-USDT") != std::string::npos) {
      // Three rows in four are short: 10 well-formed rows among 40.
      std::vector<std::string> rows;
      // i = 0, 4, ..., 36 are well formed, which makes 10 rows spread evenly through the answer
      // rather than bunched at one end.
      for (int i = 0; i < 40; ++i) rows.push_back(i % 4 == 0 ? Row(i) : R"(["1","2"])");
      return Answer(rows);
    }
    // The prices in row order are 0 / 0, 0 / 5, 10 / "abc" and 84000 / 2. The last row has a sound
    // price and an unreadable high, which separates the log record's parsing from the price test.
    if (target.find("instId=PRICES-USDT") != std::string::npos) {
      return Answer(
          {Row(0, "0", "0"), Row(1, "5", "0"), Row(2, "abc", "10"), Row(3, "2", "84000", "abc")});
    }
    // Any other instrument gets an empty but successful answer; the lower-case test relies on it
    // for its count of 0.
    return Answer({});
  }

  // The element is pushed as raw text, so a test controls the exact spelling of the JSON keys.
  void Push(const std::string& element) { redis_.Cli({"LPUSH", "restQueue", element}); }

  // The order of these members matters: core_ is initialised from the addresses of redis_ and
  // exchange_, and members are built in the order of declaration and destroyed in reverse.
  RedisServer redis_;
  ScriptedHttpServer exchange_{[](const RecordedRequest& r) {
    ScriptedReply reply;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = AnswerFor(r.target);
    return reply;
  }};
  LogSink sink_;
  CoreRef core_ = MakeCore(redis_.address(), exchange_.Url());
  std::unique_ptr<Worker> consumer_;
};

TEST_F(CandleRows, MalformedRowsAreSkippedAndStoresArePacedBySpanOverAllRows) {
  // Redis keeps no published message for later subscribers, so the subscription has to exist
  // before the request is pushed.
  Subscriber sub(redis_, {"allCandles|publish"});
  CapturedOutput out;
  ::testing::internal::CaptureStderr();
  // 10 s over 100 rows: 100 ms after each of the 97 stored rows.
  Push(R"({"InstId":"MALFORMED-USDT","Bar":"15m","Duration":10000000000})");
  // The outcome is kept and asserted only after the captured standard error has been fetched: a
  // failing ASSERT returns at once and would leave the capture running.
  const bool all_came = RunUntil([&] { return sub.Messages().size() >= 97; }, 20s);
  // The extra time lets the last log record arrive and lets a surplus message show up; without it
  // the exact counts below could pass too early.
  RunFor(300ms);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(all_came);
  // Skipped without a line, but not without a word on standard error.
  EXPECT_NE(err.find("candle answer of /api/v5/market/candles instId=MALFORMED-USDT bar=15m: 3 "
                     "of 100 rows are not well formed and are skipped"),
            std::string::npos)
      << err;

  // The count covers all the rows received, before the malformed ones are dropped; the lines after
  // it count the stored rows only.
  EXPECT_EQ(Count(out.Text(), "cr.v5PublicInvoke result count: 100\n"), 1u);
  EXPECT_EQ(Count(out.Text(), "ncd: "), 97u);
  EXPECT_EQ(Count(out.Text(), "setToKey: "), 97u);
  EXPECT_EQ(Count(out.Text(), "sortedSet added to redis: 1 "), 97u);
  EXPECT_EQ(sub.Messages().size(), 97u);
  EXPECT_EQ(redis_.Cli({"ZCARD", "candle15m|MALFORMED-USDT|sortedSet"}), "97");
  for (const char* skipped : {"1733934600000", "1733970600000", "1734014700000"}) {
    EXPECT_EQ(redis_.Cli({"EXISTS", std::string("candle15m|MALFORMED-USDT|ts:") + skipped}), "0");
  }

  const auto records = sink_.Records();
  ASSERT_EQ(records.size(), 97u);
  // 97 records give 96 gaps. The shortest may fall a little below 100 ms because arrival at the
  // collector is measured, not the pause itself. The median is held more tightly, since a few late
  // arrivals do not move it.
  const std::vector<int64_t> gaps = SortedGapsMs(records);
  EXPECT_GE(gaps.front(), 85) << "records came closer than the pause allows";
  EXPECT_GE(gaps[gaps.size() / 2], 98);
  EXPECT_LE(gaps[gaps.size() / 2], 150);
}

TEST_F(CandleRows, TheSpanIsSharedByAllRowsWhenMostAreMalformed) {
  Subscriber sub(redis_, {"allCandles|publish"});
  CapturedOutput out;
  // 4 s over 40 rows: 100 ms after each of the 10 stored rows; shared by the
  // well-formed rows alone it would be 400 ms.
  Push(R"({"InstId":"MOSTLYBAD-USDT","Bar":"15m","Duration":4000000000})");
  ASSERT_TRUE(RunUntil([&] { return sub.Messages().size() >= 10; }, 20s));
  RunFor(300ms);

  EXPECT_EQ(Count(out.Text(), "cr.v5PublicInvoke result count: 40\n"), 1u);
  EXPECT_EQ(Count(out.Text(), "setToKey: "), 10u);
  const auto records = sink_.Records();
  ASSERT_EQ(records.size(), 10u);
  const std::vector<int64_t> gaps = SortedGapsMs(records);
  EXPECT_GE(gaps.front(), 85) << "records came closer than the pause allows";
  EXPECT_GE(gaps[gaps.size() / 2], 98);
  // The upper bound lies between the two possible pauses, 4000 / 40 = 100 ms and 4000 / 10 = 400
  // ms, so a span divided among the well-formed rows alone fails here.
  EXPECT_LE(gaps[gaps.size() / 2], 200);
}

TEST_F(CandleRows, PriceCasesAndUnreadableTextsThroughTheConsumer) {
  Subscriber sub(redis_, {"allCandles|publish", "allCandlesInner|publish"});
  CapturedOutput out;
  Push(R"({"InstId":"PRICES-USDT","Bar":"15m","WithWs":true})");
  // WithWs adds the inner channel, so four rows make eight messages, including those of the row
  // that is refused storage.
  ASSERT_TRUE(RunUntil([&] { return sub.Messages().size() >= 8; }));
  RunFor(200ms);

  const std::string key = "candle15m|PRICES-USDT|ts:";
  auto ts = [](int i) { return std::to_string(kFirstTs + i * kBarMs); };
  // The record lines are taken from the output itself and put back into the expected list below,
  // which then checks their place among the other lines without spelling out their contents.
  const std::vector<std::string> ncd = LinesStartingWith(out.Text(), {"ncd: "});
  ASSERT_EQ(ncd.size(), 4u);
  EXPECT_EQ(ncd[3], "ncd:  <nil>");
  // The filter keeps the order of the output, so this one comparison proves both the text of the
  // lines and the sequence of log record, price test, store and index for each row.
  EXPECT_EQ(
      LinesStartingWith(out.Text(), {"Error parsing", "ncd: ", "err of convert ts:", "price有问题",
                                     "setToKey:", "sortedSet added"}),
      (std::vector<std::string>{
          // 0/0: not a number, stored.
          ncd[0],
          "setToKey: " + key + ts(0) + " ts:  price:  NaN from: rest",
          "sortedSet added to redis: 1 " + key + ts(0),
          // 0/5: refused, still published.
          ncd[1],
          "price有问题 0 dt:  " + Row(1, "5", "0") + " from: rest",
          // 10/abc: the volume does not read, the price is infinite, stored.
          ncd[2],
          "err of convert ts: strconv.ParseFloat: parsing \"abc\": invalid syntax",
          "setToKey: " + key + ts(2) + " ts:  price:  +Inf from: rest",
          "sortedSet added to redis: 1 " + key + ts(2),
          // A high price that does not read: a null record, the row still stored.
          "Error parsing string to float64: strconv.ParseFloat: parsing \"abc\": invalid syntax",
          "ncd:  <nil>",
          "setToKey: " + key + ts(3) + " ts:  price:  42000 from: rest",
          "sortedSet added to redis: 1 " + key + ts(3),
      }));

  const auto records = sink_.Records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_NE(std::string(records[0].at("body").as_string()).find(R"("VolCcy":0,)"),
            std::string::npos);
  // The row whose high does not parse still ships a record, with the body null, so the collector
  // gets one record for each row.
  EXPECT_EQ(records[3].at("body").as_string(), "null");
  for (const auto& r : records) EXPECT_EQ(r.at("path").as_string(), "/vembrel.log.candle.15m");

  // Only row 1 has no key: its price of 0 was refused, while NaN and +Inf pass.
  for (int i : {0, 2, 3}) EXPECT_EQ(redis_.Cli({"EXISTS", key + ts(i)}), "1") << i;
  EXPECT_EQ(redis_.Cli({"EXISTS", key + ts(1)}), "0");
  const auto messages = sub.Messages();
  ASSERT_EQ(messages.size(), 8u);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // Each row goes to the plain channel and then to the inner one, so message i belongs to row i
    // / 2: message 5 is row 2 on allCandlesInner|publish.
    EXPECT_EQ(messages[i].channel, i % 2 ? "allCandlesInner|publish" : "allCandles|publish");
    EXPECT_NE(messages[i].payload.find(R"("Data":[")" + ts(static_cast<int>(i / 2))),
              std::string::npos);
  }
}

TEST_F(CandleRows, AnElementWithOnlyLowerCaseInstrumentAndBarIsARequestForThem) {
  CapturedOutput out;
  Push(R"({"instid":"LOWER-USDT","bar":"1H"})");
  // The empty answer stores and publishes nothing, so the printed result count is the sign that
  // the request has been served.
  ASSERT_TRUE(
      RunUntil([&] { return Count(out.Text(), "cr.v5PublicInvoke result count: 0") == 1; }));
  EXPECT_EQ(LinesStartingWith(out.Text(), {"before: ", "after: ", "restQueue:", "restLink: "}),
            (std::vector<std::string>{
                "before:  LOWER-USDT", "after:  LOWER-USDT", "restQueue: LOWER-USDT 1H ",
                "restLink:  /api/v5/market/candles?instId=LOWER-USDT&bar=1H"}));
  const auto requests = exchange_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/v5/market/candles?instId=LOWER-USDT&bar=1H");
  // Unsigned: none of the exchange's authentication headers.
  EXPECT_FALSE(requests[0].HasHeader("OK-ACCESS-SIGN"));
  EXPECT_FALSE(requests[0].HasHeader("OK-ACCESS-KEY"));
}

}  // namespace
}  // namespace dravo::candle
