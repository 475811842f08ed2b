// The candle road end to end against sim-exchange, a real redis-server and
// log-sink, with the real log shipper: requests pushed onto "restQueue" are
// popped, fetched, logged at the sink, stored, indexed and published; the
// storage switch, the instrument forms, the order of the queue, failed
// fetches, and Redis going away under a running consumer.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdlib>
#include <string>
#include <vector>

#include "candle/consumer.h"
#include "candle/rest_queue.h"
#include "candle_fixture.h"
#include "diag/line.h"
#include "ident/hash.h"
#include "logship/shipper.h"
#include "support/capture.h"
#include "support/servers.h"

namespace dravo::candle {
namespace {

using namespace std::chrono_literals;
using dravo::testing::CapturedOutput;
using dravo::testing::LogSink;
using dravo::testing::SimExchange;
using testing::CommandCalls;
using testing::LinesStartingWith;
using testing::MakeCore;
using testing::Message;
using testing::RedisServer;
using testing::RunFor;
using testing::RunUntil;
using testing::Subscriber;
using testing::Worker;

using Texts = std::vector<std::string>;

std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- What the records must look like, built from the row's texts --------

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// Keeps the texts quoted and in order, without spaces: the texts 1 and 2 give ["1","2"]. Nothing
// is escaped, which is enough for texts made of digits and points.
std::string RowJsonOf(const Texts& row) {
  std::string out = "[";
  for (std::size_t i = 0; i < row.size(); ++i) out += (i ? "," : "") + Quoted(row[i]);
  return out + "]";
}

// Bar starts are whole seconds; the tests run with TZ=UTC0.
std::string UtcText(int64_t ms, const char* format) {
  // The division drops the milliseconds: 1700000100000 becomes 1700000100, which the format of the
  // JSON records writes as 2023-11-14T22:15:00Z.
  const time_t t = static_cast<time_t>(ms / 1000);
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// The three texts are joined without a separator before hashing, such as BTC-USDT15m1700000100000.
// The same candle therefore has the same identifier in the log record, the published message and
// the printed line.
std::string IdOf(const std::string& inst_id, const std::string& bar, const Texts& row) {
  return ident::HashString(inst_id + bar + row[0]);
}

// The record as the sink receives it: Data is null and the row is spread over the fields. Texts 1
// to 4 are the prices, 6 is VolCcy and 8 the confirm flag; 5 and 7 are not used. The numbers go in
// as the exchange wrote them, so the comparison holds as long as those texts are already in the
// form the service writes: a text 0.10 would not match a written 0.1.
std::string NormalisedJson(const std::string& inst_id, const std::string& bar, const Texts& row) {
  return R"({"_id":")" + IdOf(inst_id, bar, row) + R"(","InstId":")" + inst_id + R"(","Period":")" +
         bar + R"(","Data":null,"From":"rest","Timestamp":")" +
         UtcText(std::stoll(row[0]), "%Y-%m-%dT%H:%M:%SZ") + R"(","Open":)" + row[1] +
         R"(,"High":)" + row[2] + R"(,"Low":)" + row[3] + R"(,"Close":)" + row[4] +
         R"(,"VolCcy":)" + row[6] + R"(,"Confirm":)" + (row[8] == "1" ? "true" : "false") + "}";
}

// The record as it is published, the reverse of the normalised one: Data carries the whole row,
// while the time, the numbers and Confirm keep their zero values whatever the row says.
std::string RawJson(const std::string& inst_id, const std::string& bar, const Texts& row) {
  return R"({"_id":")" + IdOf(inst_id, bar, row) + R"(","InstId":")" + inst_id + R"(","Period":")" +
         bar + R"(","Data":)" + RowJsonOf(row) +
         R"(,"From":"rest","Timestamp":"0001-01-01T00:00:00Z","Open":0,"High":0,"Low":0,)"
         R"("Close":0,"VolCcy":0,"Confirm":false})";
}

// The printed form of the normalised candle. Data shows as [] and the time has a form of its own,
// such as 2023-11-14 22:15:00 +0000 UTC.
std::string NcdLine(const std::string& inst_id, const std::string& bar, const Texts& row) {
  std::string line = "ncd:  &{" + IdOf(inst_id, bar, row) + " " + inst_id + " " + bar +
                     " [] rest " + UtcText(std::stoll(row[0]), "%Y-%m-%d %H:%M:%S +0000 UTC");
  // Unlike in the JSON above, the texts are turned into numbers and formatted again, so trailing
  // zeros of the exchange do not matter here. Index 5 is left out on purpose: the line shows the
  // text at 6.
  for (int i : {1, 2, 3, 4, 6}) line += " " + diag::FormatFloat(std::stod(row[i]));
  return line + (row[8] == "1" ? " true}" : " false}");
}

class CandlePipeline : public ::testing::Test {
 protected:
  // The members are built before this runs, so the Core exists already and MakeCore has set
  // APP_ENV. The sink's address must be in the environment before the event loop first lets the
  // shipper run.
  void SetUp() override {
    setenv("TZ", "UTC0", 1);
    tzset();
    setenv("DRAVO_FluentBitUrl", sink_.address().c_str(), 1);
    // Storage is off at the start of every test, whatever the program was started with; a test
    // that needs it sets the variable itself.
    unsetenv("DRAVO_SAVECANDLE");
    // The shipper waits on this test's queue; it is left behind suspended.
    runtime::Spawn(logship::WriteLogProcess(core_));
  }
  void TearDown() override {
    // The consumer goes first, while Redis, the Core and the environment it uses are still there.
    // Its destructor runs the event loop until the worker has ended, for up to 5 s.
    consumer_.reset();
    unsetenv("DRAVO_SAVECANDLE");
    unsetenv("DRAVO_FluentBitUrl");
    unsetenv("APP_ENV");
    unsetenv("TZ");
    // Unsetting TZ is not enough: the C library takes up the change when tzset is called.
    tzset();
  }

  // Left to each test, so that it can fill the queue, set the storage switch or begin capturing
  // before the first request is taken. The test shares taken_ with the consumer, to see what is
  // open and to close storage under it.
  void StartConsumer() {
    taken_ = std::make_shared<TakenRequests>(ProcessingListName("test"), kDefaultBacklog);
    consumer_ = std::make_unique<Worker>(LoopSaveCandle(core_, taken_));
  }

  void Push(const RestQueue& q) { Push(RestQueueJson(q)); }
  // LPUSH adds at the head and the consumer's BRPOP takes from the tail, so the oldest element is
  // served first.
  void Push(const std::string& element) { redis_.Cli({"LPUSH", "restQueue", element}); }

  // The rows sim-exchange answers for the request, fetched directly.
  std::vector<Texts> ExchangeRows(const RestQueue& q) {
    // Builds the path with the function of the service itself, so the expected rows answer the
    // same query. An answer of another shape makes the JSON accessors throw, which fails the test.
    const auto answer = dravo::testing::HttpCall(sim_.port(), "GET", CandlesPathAndQuery(q));
    std::vector<Texts> rows;
    const boost::json::value answer_json = boost::json::parse(answer.body);
    for (const auto& row : answer_json.at("data").as_array()) {
      Texts texts;
      for (const auto& v : row.as_array()) texts.push_back(std::string(v.as_string()));
      rows.push_back(std::move(texts));
    }
    return rows;
  }

  // A request for complete 15-minute bars of the last few hours.
  static RestQueue Request(std::string inst_id, std::string limit, bool with_ws = false) {
    RestQueue q;
    q.InstId = std::move(inst_id);
    q.Bar = "15m";
    // Three hours, or 10800000 ms, before now: a 15-minute bar that starts before then closed long
    // ago, so its row no longer changes between two fetches. The time is fixed once here, and a
    // request used twice asks for the same bars.
    q.After = NowMs() - 3 * 3600 * 1000;
    q.Limit = std::move(limit);
    q.WithWs = with_ws;
    return q;
  }

  RedisServer redis_;
  SimExchange sim_;
  LogSink sink_;
  // Built from the addresses of redis_ and sim_, so both must be declared above it.
  CoreRef core_ = MakeCore(redis_.address(), sim_.base_url());
  std::shared_ptr<TakenRequests> taken_;
  std::unique_ptr<Worker> consumer_;
};

TEST_F(CandlePipeline, EveryRowIsLoggedStoredIndexedAndPublished) {
  setenv("DRAVO_SAVECANDLE", "true", 1);
  // Redis keeps no messages for late subscribers, so the subscription must stand before the
  // request is pushed; the constructor waits for that.
  Subscriber sub(redis_, {"allCandles|publish", "allCandlesInner|publish"});
  const RestQueue q = Request("BTC-USDT", "5", true);
  const std::vector<Texts> rows = ExchangeRows(q);
  ASSERT_EQ(rows.size(), 5u);

  CapturedOutput out;
  StartConsumer();
  Push(q);
  // Records, messages and index entries arrive by separate routes, so all three are awaited: 5
  // records, 5 rows times 2 channels for 10 messages, and 5 lines for new index entries.
  ASSERT_TRUE(RunUntil([&] {
    return sink_.Records().size() >= 5 && sub.Messages().size() >= 10 &&
           Count(out.Text(), "sortedSet added to redis: 1 ") == 5;
  }));

  EXPECT_EQ(
      LinesStartingWith(out.Text(),
                        {"before: ", "after: ", "restQueue:", "restLink: ", "cr.v5PublicInvoke"}),
      (std::vector<std::string>{
          "before:  BTC-USDT", "after:  BTC-USDT", "restQueue: BTC-USDT 15m 5",
          "restLink:  /api/v5/market/candles?instId=BTC-USDT&bar=15m&limit=5&after=" +
              std::to_string(q.After),
          "cr.v5PublicInvoke result count: 5"}));
  std::vector<std::string> ncd;
  for (const Texts& row : rows) ncd.push_back(NcdLine("BTC-USDT", "15m", row));
  EXPECT_EQ(LinesStartingWith(out.Text(), {"ncd: "}), ncd);

  const auto records = sink_.Records();
  ASSERT_EQ(records.size(), 5u);
  std::vector<Message> want_messages;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Texts& row = rows[i];
    // The bar is part of the path, so records of different bars are kept apart at the sink.
    EXPECT_EQ(records[i].at("path").as_string(), "/vembrel.log.candle.15m");
    EXPECT_EQ(records[i].at("body").as_string(), NormalisedJson("BTC-USDT", "15m", row));

    const std::string key = "candle15m|BTC-USDT|ts:" + row[0];
    EXPECT_EQ(redis_.Cli({"GET", key}), RowJsonOf(row));
    EXPECT_EQ(redis_.Cli({"GET", key + "|refer"}), "1");
    for (const std::string& k : {key, key + "|refer"}) {
      // 387 minutes are 23220 s. The lower bound of 23215 allows for the time since the write, and
      // also catches a key without an expiry, for which TTL answers -1.
      const int64_t ttl = std::stoll(redis_.Cli({"TTL", k}));
      EXPECT_LE(ttl, 387 * 60) << k;
      EXPECT_GE(ttl, 387 * 60 - 5) << k;
    }
    // The index holds the name of the candle's key, scored by the bar's start, so a range over it
    // comes in time order.
    EXPECT_EQ(redis_.Cli({"ZSCORE", "candle15m|BTC-USDT|sortedSet", key}), row[0]);
    // Each row goes to both channels before the next row is published, and the comparison below
    // checks that order across the channels too.
    want_messages.push_back({"allCandles|publish", RawJson("BTC-USDT", "15m", row)});
    want_messages.push_back({"allCandlesInner|publish", RawJson("BTC-USDT", "15m", row)});
  }
  EXPECT_EQ(redis_.Cli({"ZCARD", "candle15m|BTC-USDT|sortedSet"}), "5");
  const std::vector<Message> messages = sub.Messages();
  ASSERT_EQ(messages.size(), want_messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(messages[i].channel, want_messages[i].channel) << i;
    EXPECT_EQ(messages[i].payload, want_messages[i].payload) << i;
  }

  // The same candles again: found marked, not indexed again.
  const int64_t zadds = CommandCalls(redis_, "zadd");
  Push(q);
  ASSERT_TRUE(RunUntil([&] { return Count(out.Text(), "refName exist:  ") == 5; }));
  // Adding a member again would leave ZCARD at 5, so the server's own count of ZADD calls is
  // compared to show that no second write was made.
  EXPECT_EQ(CommandCalls(redis_, "zadd"), zadds);
  EXPECT_EQ(Count(out.Text(), "sortedSet added to redis:"), 5u);
}

TEST_F(CandlePipeline, WithoutTheSwitchRecordsArriveAndNothingIsStored) {
  Subscriber sub(redis_, {"allCandles|publish", "allCandlesInner|publish"});
  CapturedOutput out;
  StartConsumer();
  // Unset, empty, another case, a digit and a trailing space: none of them is the exact text
  // "true", so each must leave storage off. The value changes under a running consumer, which
  // shows that the switch is not read just once at the start.
  const char* values[] = {nullptr, "", "True", "1", "true "};
  std::size_t records = 0;
  for (const char* v : values) {
    if (v) {
      setenv("DRAVO_SAVECANDLE", v, 1);
    } else {
      unsetenv("DRAVO_SAVECANDLE");
    }
    Push(Request("ETH-USDT", "2", true));
    records += 2;
    // Each request brings 2 records, so the totals awaited are 2, 4, 6, 8 and 10. Waiting here
    // also keeps the next value from being set while this request is still on its way.
    ASSERT_TRUE(RunUntil([&] { return sink_.Records().size() >= records; })) << (v ? v : "(unset)");
  }
  // Gives a late write or a surplus record time to show up before the counts are checked.
  RunFor(200ms);
  EXPECT_EQ(sink_.Records().size(), records);
  // Redis removes a list when its last element goes, so 0 keys also means that the queue and the
  // processing list are both empty.
  EXPECT_EQ(redis_.Cli({"DBSIZE"}), "0");
  EXPECT_TRUE(sub.Messages().empty());
  EXPECT_EQ(Count(out.Text(), "setToKey:"), 0u);
  EXPECT_EQ(Count(out.Text(), "ncd: "), records);
}

TEST_F(CandlePipeline, InstrumentFormsAreFixedUpOrDropped) {
  CapturedOutput out;
  StartConsumer();
  // A form with "|position" becomes a pair with USDT, so BTC|position|more is asked for as
  // BTC-USDT. USDT itself is dropped with or without that part, and ETH|spot goes through
  // unchanged.
  for (const char* inst_id : {"USDT|position", "BTC|position|more", "USDT", "ETH|spot"}) {
    Push(R"({"InstId":")" + std::string(inst_id) + R"(","Bar":"15m","Limit":"1"})");
  }
  // Two of the four requests reach the exchange; the pause after it would reveal a fetch for one
  // of the dropped ones.
  ASSERT_TRUE(RunUntil([&] { return Count(out.Text(), "cr.v5PublicInvoke result count:") == 2; }));
  RunFor(200ms);
  EXPECT_EQ(LinesStartingWith(out.Text(), {"before: ", "after: "}),
            (std::vector<std::string>{"before:  USDT|position", "before:  BTC|position|more",
                                      "after:  BTC-USDT", "before:  USDT", "before:  ETH|spot",
                                      "after:  ETH|spot"}));
  std::vector<std::string> targets;
  for (const auto& r : sim_.Requests()) targets.push_back(std::string(r.at("target").as_string()));
  // Sorted so that the comparison does not depend on which fetch reached the exchange first.
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets,
            (std::vector<std::string>{"/api/v5/market/candles?instId=BTC-USDT&bar=15m&limit=1",
                                      "/api/v5/market/candles?instId=ETH%7Cspot&bar=15m&limit=1"}));
  // The exchange knows no ETH|spot: its error answer has no rows.
  EXPECT_EQ(Count(out.Text(), "cr.v5PublicInvoke result count: 0"), 1u);
  EXPECT_EQ(Count(out.Text(), "cr.v5PublicInvoke result count: 1"), 1u);
}

TEST_F(CandlePipeline, RequestsArePoppedInTheOrderTheyWerePushed) {
  const char* instruments[] = {"BTC-USDT", "ETH-USDT", "SOL-USDT", "XRP-USDT"};
  // All four are queued before the consumer starts, so the order seen is that of the queue and not
  // of the pushes' timing.
  for (const char* inst_id : instruments) Push(Request(inst_id, "1"));
  CapturedOutput out;
  StartConsumer();
  ASSERT_TRUE(RunUntil([&] { return sink_.Records().size() >= 4; }));
  // The "before: " line is written as a request is taken up, so it shows the order of popping. The
  // records at the sink are merely counted, as their order may also depend on the fetches.
  EXPECT_EQ(LinesStartingWith(out.Text(), {"before: "}),
            (std::vector<std::string>{"before:  BTC-USDT", "before:  ETH-USDT", "before:  SOL-USDT",
                                      "before:  XRP-USDT"}));
  EXPECT_EQ(redis_.Cli({"LLEN", "restQueue"}), "0");
}

TEST_F(CandlePipeline, FailedFetchPrintsItsErrorAndEndsTheRequest) {
  setenv("DRAVO_SAVECANDLE", "true", 1);
  CapturedOutput out;
  StartConsumer();
  const char* faults[] = {"FAULT-HTML-USDT", "FAULT-EMPTY-USDT", "FAULT-SHAPE-USDT",
                          "FAULT-REFUSE-USDT", "FAULT-TRUNCATE-USDT"};
  // One request for each way of failing. Each must end with one error line, and a failure must not
  // keep the consumer from the requests behind it.
  for (const char* inst_id : faults) Push(Request(inst_id, "3"));
  ASSERT_TRUE(RunUntil([&] { return Count(out.Text(), "cr.v5PublicInvoke err: ") == 5; }))
      << out.Text();
  RunFor(200ms);
  // Still five after the pause: a failed fetch is not tried again.
  EXPECT_EQ(Count(out.Text(), "restLink:  "), 5u);
  EXPECT_EQ(Count(out.Text(), "cr.v5PublicInvoke result count:"), 0u);
  EXPECT_EQ(Count(out.Text(), "ncd: "), 0u);
  EXPECT_TRUE(sink_.Records().empty());
  // Storage is on here, so no keys means that no candle came out of a failed answer and that each
  // failed request also left the processing list.
  EXPECT_EQ(redis_.Cli({"DBSIZE"}), "0");
}

TEST_F(CandlePipeline, RedisGoingAwayIsRetriedOnceASecondAndServedWhenBack) {
  CapturedOutput out;
  StartConsumer();
  RunFor(200ms);  // the consumer waits in its BRPOP
  redis_.Stop();
  RunFor(3500ms);
  // One try a second over 3.5 s gives three or four failures. The bounds of 2 and 5 leave room for
  // timing, while a loop that did not pause between tries would go far beyond them.
  const std::size_t failures = Count(out.Text(), "brpop err: ");
  EXPECT_GE(failures, 2u) << out.Text();
  EXPECT_LE(failures, 5u) << out.Text();
  redis_.Start();
  Push(Request("BTC-USDT", "1"));
  ASSERT_TRUE(RunUntil([&] { return sink_.Records().size() >= 1; }, 5s)) << out.Text();
  EXPECT_EQ(Count(out.Text(), "cr.v5PublicInvoke result count: 1"), 1u);
  // No failure lines once the server is back.
  const std::string text = out.Text();
  // Failures from before the server was back may still stand above the request's line, so the
  // count starts at that line. It must be there by now, as the request's record has reached the
  // sink.
  EXPECT_EQ(Count(text.substr(text.find("before:  BTC-USDT")), "brpop err: "), 0u);
}

// Once storage is closed for the stop, no row of a request still open is stored: the
// request stays open, to go back to the queue whole.
TEST_F(CandlePipeline, NoRowIsStoredOnceStorageIsClosed) {
  setenv("DRAVO_SAVECANDLE", "true", 1);
  CapturedOutput out;
  StartConsumer();
  RestQueue q = Request("BTC-USDT", "12");
  q.Duration = 2400ms;  // a row every 200 ms
  Push(q);
  const std::string index = "candle15m|BTC-USDT|sortedSet";
  // Stops waiting at the third of 12 rows, so that storage is closed in the middle of the request,
  // with most of its rows still to come.
  ASSERT_TRUE(RunUntil([&] { return std::stoi(redis_.Cli({"ZCARD", index})) >= 3; })) << out.Text();
  runtime::RunUntilDone([](std::shared_ptr<TakenRequests> taken) -> Task<void> {
    co_await taken->CloseStorage(runtime::Monotonic() + 2s);
  }(taken_));
  // Both counts are taken after the close has returned, so a write it was waiting for is already
  // in them and any later change is a row stored too late.
  const std::string keys = redis_.Cli({"DBSIZE"});
  const std::string indexed = redis_.Cli({"ZCARD", index});
  // At 200 ms a row, about seven more would fall due in this time.
  RunFor(1500ms);  // long enough for several more rows
  EXPECT_EQ(redis_.Cli({"DBSIZE"}), keys);
  EXPECT_EQ(redis_.Cli({"ZCARD", index}), indexed);
  // Shows that the close really came before the end; with all 12 rows indexed, the two checks
  // above would prove nothing.
  EXPECT_LT(std::stoi(indexed), 12);
  // The request counts as open and its element is still in the processing list, from where it can
  // be put back on the queue.
  EXPECT_EQ(taken_->open(), 1);
  EXPECT_EQ(redis_.Cli({"LLEN", ProcessingListName("test")}), "1");
}

// A row whose storage fails while Redis is away is tried again until Redis is back; the
// request ends only then, with every row stored and indexed, and its records were posted
// once.
TEST_F(CandlePipeline, RowsStoredOnceRedisIsBackAndOnlyThenTheRequestEnds) {
  setenv("DRAVO_SAVECANDLE", "true", 1);
  CapturedOutput out;
  StartConsumer();
  RestQueue q = Request("ETH-USDT", "10");
  // Ten rows over 2 s, so one falls due every 200 ms.
  q.Duration = 2s;
  Push(q);
  const std::string index = "candle15m|ETH-USDT|sortedSet";
  ASSERT_TRUE(RunUntil([&] { return std::stoi(redis_.Cli({"ZCARD", index})) >= 2; })) << out.Text();
  // Redis blinks: what it held is lost with it, the rows after are tried until it is back.
  redis_.Stop();
  // Longer than the request's whole 2 s: every row has fallen due by the end of it, so what keeps
  // the request open is the rows not yet stored.
  RunFor(2500ms);
  EXPECT_EQ(taken_->open(), 1);
  redis_.Start();
  ASSERT_TRUE(RunUntil([&] { return taken_->open() == 0; }, 20s)) << out.Text();
  // Exactly ten, one per row: the repeated tries concern storage and do not post a record again.
  EXPECT_EQ(sink_.Records().size(), 10u);
  // The rows stored after the restart are all there; the processing list is empty.
  const int after = std::stoi(redis_.Cli({"ZCARD", index}));
  // The wait above ends at two indexed rows and a third may get in before the stop. Those are lost
  // with the server, which leaves at least 10 - 3 = 7 to be stored after the restart.
  EXPECT_GE(after, 7);
  for (const std::string& key : testing::Lines(redis_.Cli({"ZRANGE", index, "0", "-1"}))) {
    EXPECT_NE(redis_.Cli({"GET", key}), "(nil)") << key;
  }
  EXPECT_EQ(redis_.Cli({"LLEN", ProcessingListName("test")}), "0");
  // One failure line of each kind at most per row: further tries are quiet.
  EXPECT_LE(Count(out.Text(), "err of ma7|ma30 add to redis: "), 1u) << out.Text();
}

}  // namespace
}  // namespace dravo::candle
