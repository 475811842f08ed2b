// Candle storage and publication against a real redis-server: key, marker and
// index with their lifetimes, the second store, the price test, the channels
// with the demo suffix, and the lines printed when Redis fails.
#include "candle/candle_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "candle/candle_forms.h"
#include "candle/candle_keys.h"
#include "candle/candle_publish.h"
#include "candle_fixture.h"
#include "support/capture.h"

namespace dravo::candle {
namespace {

using namespace std::chrono_literals;
using dravo::testing::CapturedOutput;
using exchange::RowValue;
using testing::CommandCalls;
using testing::MakeCore;
using testing::Message;
using testing::RedisServer;
using testing::Subscriber;

// Wraps a text as a row element. A RowValue can also hold a number, which the price test uses for
// a volume that is not a text.
RowValue T(const char* text) { return RowValue(std::string(text)); }

// Only the timestamp and the two elements that make the price vary. The price is the seventh
// element over the sixth, 84000 / 2 = 42000; the eighth stays at 84000 and has no part in it.
Row RowOf(const char* ts, RowValue vol, RowValue vol_ccy) {
  return {T(ts),          T("42000"),         T("42100"), T("41900"), T("42050"),
          std::move(vol), std::move(vol_ccy), T("84000"), T("1")};
}

// The id is computed from the candle, so it is set once the other fields are in place. The prices
// are left unparsed: only Data holds them.
Candle Raw(std::string inst_id, std::string bar, Row row) {
  Candle c = RawCandle(std::move(inst_id), std::move(bar), std::move(row), kFromRest);
  c.Id = CandleId(c);
  return c;
}

// Blocks until the coroutine has finished, which keeps the reference to result valid throughout.
// The lambda captures nothing and takes parameters instead, because parameters are copied into the
// coroutine's frame while captures would live in the temporary lambda. An empty Err means that no
// error was returned.
Err Store(const Candle& candle, CoreRef core) {
  Err result;
  runtime::RunUntilDone([](Candle candle, CoreRef core, Err& result) -> Task<void> {
    result = co_await SetToKey(candle, *core);
  }(candle, core, result));
  return result;
}

// Returns nothing: a failed publish can be seen only in the lines it prints.
void Publish(const Candle& candle, CoreRef core, std::vector<std::string> channels) {
  runtime::RunUntilDone(
      [](Candle candle, CoreRef core, std::vector<std::string> channels) -> Task<void> {
        co_await AddToGeneralCandleChnl(*core, candle, std::move(channels));
      }(candle, core, std::move(channels)));
}

// Seconds left to live. Redis answers -1 for a key without expiry and -2 for a key that does not
// exist.
int64_t Ttl(const RedisServer& redis, const std::string& key) {
  return std::stoll(redis.Cli({"TTL", key}));
}

class CandleStore : public ::testing::Test {
 protected:
  // APP_ENV decides the channel suffix, so it is cleared on both sides of each test: a value from
  // the surroundings or from an earlier test would change the channel names.
  void SetUp() override { unsetenv("APP_ENV"); }
  void TearDown() override { unsetenv("APP_ENV"); }

  RedisServer redis_;
  // redis_ is declared first because its address is needed here. The tests call storing and
  // publishing directly and ask no exchange, so the second address only fills the parameter.
  CoreRef core_ = MakeCore(redis_.address(), "http://127.0.0.1:1");
};

TEST_F(CandleStore, FirstStoreIndexesAndSecondRenewsWithoutZadd) {
  const Candle c = Raw("BTC-USDT", "15m", RowOf("1733925600000", T("2"), T("84000")));
  const std::string key = "candle15m|BTC-USDT|ts:1733925600000";
  const std::string row_json =
      R"(["1733925600000","42000","42100","41900","42050","2","84000","84000","1"])";
  // Command counters start from zero here, so the counts below cover only the two stores and the
  // commands the test sends itself.
  redis_.Cli({"CONFIG", "RESETSTAT"});
  {
    CapturedOutput out;
    EXPECT_FALSE(Store(c, core_));
    EXPECT_EQ(out.Text(), "setToKey: " + key + " ts:  price:  42000 from: rest\n" +
                              "sortedSet added to redis: 1 " + key + "\n");
  }
  EXPECT_EQ(redis_.Cli({"GET", key}), row_json);
  EXPECT_EQ(redis_.Cli({"GET", key + "|refer"}), "1");
  // The value and its marker share one lifetime, 387 minutes or 23220 s. The two seconds of slack
  // allow for the time between the store and the reading.
  for (const std::string& k : {key, key + "|refer"}) {
    EXPECT_LE(Ttl(redis_, k), 387 * 60) << k;
    EXPECT_GE(Ttl(redis_, k), 387 * 60 - 2) << k;
  }
  // The index member is the full candle key and its score is the timestamp in milliseconds, so a
  // range by score is a range by time.
  EXPECT_EQ(redis_.Cli({"ZRANGE", "candle15m|BTC-USDT|sortedSet", "0", "-1", "WITHSCORES"}),
            key + "\n1733925600000");
  EXPECT_EQ(CommandCalls(redis_, "zadd"), 1);

  // Both lifetimes are cut to 100 s; without this, a second store that renewed nothing would still
  // show a value close to 23220 s and pass.
  redis_.Cli({"EXPIRE", key, "100"});
  redis_.Cli({"EXPIRE", key + "|refer", "100"});
  {
    CapturedOutput out;
    EXPECT_FALSE(Store(c, core_));
    EXPECT_EQ(out.Text(), "setToKey: " + key + " ts:  price:  42000 from: rest\n" +
                              "refName exist:  " + key + "|refer\n");
  }
  // Both lifetimes renewed, the index left alone.
  EXPECT_GE(Ttl(redis_, key), 387 * 60 - 2);
  EXPECT_GE(Ttl(redis_, key + "|refer"), 387 * 60 - 2);
  // Each store sends one SET for the value and one GETSET for the marker. GETSET drops the
  // lifetime of its key, so the marker needs an EXPIRE each time, while the value's lifetime comes
  // without one: that is why two stores make two EXPIREs and not four.
  EXPECT_EQ(CommandCalls(redis_, "set"), 2);
  EXPECT_EQ(CommandCalls(redis_, "getset"), 2);
  EXPECT_EQ(CommandCalls(redis_, "expire"), 2 + 2);  // two of ours, two of the test
  EXPECT_EQ(CommandCalls(redis_, "zadd"), 1);
}

// With a lifetime of zero no marker is written, so nothing tells the second store that the candle
// is already indexed. It sends ZADD again, and the reply is 0 because the member is already there.
TEST_F(CandleStore, ZeroLifetimeStoresWithoutExpiryAndIndexesEveryTime) {
  const Candle c = Raw("BTC-USDT", "0m", RowOf("900", T("2"), T("84000")));
  const std::string key = "candle0m|BTC-USDT|ts:900";
  CapturedOutput out;
  Store(c, core_);
  Store(c, core_);
  EXPECT_EQ(out.Text(), "setToKey: " + key + " ts:  price:  42000 from: rest\n" +
                            "sortedSet added to redis: 1 " + key + "\n" + "setToKey: " + key +
                            " ts:  price:  42000 from: rest\n" + "sortedSet added to redis: 0 " +
                            key + "\n");
  EXPECT_EQ(Ttl(redis_, key), -1);
  EXPECT_EQ(redis_.Cli({"EXISTS", key + "|refer"}), "0");
}

TEST_F(CandleStore, OddBarsGetTheLifetimeOfAnUnrecognisedBar) {
  struct Case {
    const char* bar;
    const char* first_line;  // printed before "setToKey:"
    // In seconds. The first three bars fall back to 6000 s, and of these "-5m" does so without
    // printing a line. The last two have lifetimes of their own: 1897 minutes is 113820 s and 8485
    // minutes is 509100 s.
    int64_t ttl;
  } cases[] = {
      {"1s", "notmatch: s\n", 6000},
      {"12Hutc", "notmatch: 2\n", 6000},
      {"-5m", "", 6000},
      {"6Hutc", "", 1897 * 60},
      {"5D", "", 8485 * 60},
  };
  for (const auto& c : cases) {
    const Candle candle = Raw("ETH-USDT", c.bar, RowOf("60000", T("2"), T("84000")));
    const std::string key = CandleKey(c.bar, "ETH-USDT", 60000);
    CapturedOutput out;
    Store(candle, core_);
    // Takes what was printed before the store line. When the output starts with that line, the
    // result is empty, which is what the cases without a "notmatch" line expect.
    EXPECT_EQ(out.Text().substr(0, out.Text().find("setToKey:")), c.first_line) << c.bar;
    EXPECT_LE(Ttl(redis_, key), c.ttl) << c.bar;
    EXPECT_GE(Ttl(redis_, key), c.ttl - 2) << c.bar;
  }
}

// Being stored and returning an error are separate outcomes. A price of zero or below is refused
// with an error; NaN and +Inf are stored. A volume that does not read counts as 0, so 10 / 0 gives
// +Inf and only a printed line, while an out-of-range 1e400 is stored and also returns its error.
TEST_F(CandleStore, PriceTest) {
  struct Case {
    const char* inst_id;
    RowValue vol;
    RowValue vol_ccy;
    const char* lines;  // KEY and ROW stand for the candle key and the row JSON
    bool stored;
    const char* err;
  } cases[] = {
      {"ZERO-ZERO", T("0"), T("0"),
       "setToKey: KEY ts:  price:  NaN from: rest\nsortedSet added to redis: 1 KEY\n", true,
       nullptr},
      {"FIVE-ZERO", T("5"), T("0"), "price有问题 0 dt:  ROW from: rest\n", false, "price有问题"},
      {"NEGATIVE", T("2"), T("-10"), "price有问题 -5 dt:  ROW from: rest\n", false, "price有问题"},
      {"ABC-TEN", T("abc"), T("10"),
       "err of convert ts: strconv.ParseFloat: parsing \"abc\": invalid syntax\n"
       "setToKey: KEY ts:  price:  +Inf from: rest\nsortedSet added to redis: 1 KEY\n",
       true, nullptr},
      {"NUMBER-VOL", RowValue(5.0), T("10"),
       "err of convert ts: strconv.ParseFloat: parsing \"\": invalid syntax\n"
       "setToKey: KEY ts:  price:  +Inf from: rest\nsortedSet added to redis: 1 KEY\n",
       true, nullptr},
      {"HUGE-CCY", T("2"), T("1e400"),
       "setToKey: KEY ts:  price:  +Inf from: rest\nsortedSet added to redis: 1 KEY\n", true,
       "strconv.ParseFloat: parsing \"1e400\": value out of range"},
  };
  for (const auto& c : cases) {
    const Candle candle = Raw(c.inst_id, "15m", RowOf("900", c.vol, c.vol_ccy));
    const std::string key = CandleKey("15m", c.inst_id, 900);
    std::string want = c.lines;
    // KEY is replaced before ROW, and each search starts again from the beginning. The loop ends
    // because no replacement contains its own placeholder; a new case must keep to that, so an
    // instrument named with KEY in it would never finish.
    for (auto [from, to] :
         {std::pair<std::string, std::string>{"KEY", key}, {"ROW", RowJson(*candle.Data)}}) {
      for (auto at = want.find(from); at != std::string::npos; at = want.find(from)) {
        want.replace(at, from.size(), to);
      }
    }
    CapturedOutput out;
    const Err err = Store(candle, core_);
    EXPECT_EQ(out.Text(), want) << c.inst_id;
    // No error and an empty message compare as equal here, so a null err in a case means that
    // nothing was returned.
    EXPECT_EQ(err ? err->message : "", c.err ? c.err : "") << c.inst_id;
    EXPECT_EQ(redis_.Cli({"EXISTS", key}), c.stored ? "1" : "0") << c.inst_id;
    // ZCARD answers 0 for a missing index, so a refused candle is shown to have left neither a
    // value nor an index entry.
    EXPECT_EQ(redis_.Cli({"ZCARD", IndexName(key)}), c.stored ? "1" : "0") << c.inst_id;
  }
}

TEST_F(CandleStore, PublishesTheRawCandleOnEachChannelWithTheDemoSuffix) {
  // All four channels are watched, the unexpected ones too, so a message sent to the wrong channel
  // breaks the comparison instead of going unseen.
  Subscriber sub(redis_, {"allCandles|publish", "allCandlesInner|publish",
                          "allCandles|publish-demoEnv", "allCandlesInner|publish-demoEnv"});
  const Candle candle = Raw("BTC-USDT", "15m", RowOf("900", T("2"), T("84000")));
  // The candle is published as it was built: the prices appear only in the Data texts, while the
  // parsed fields and the time still have their zero values.
  const std::string message =
      R"({"_id":"d197515020797850b881914","InstId":"BTC-USDT","Period":"15m","Data":)"
      R"(["900","42000","42100","41900","42050","2","84000","84000","1"],"From":"rest",)"
      R"("Timestamp":"0001-01-01T00:00:00Z","Open":0,"High":0,"Low":0,"Close":0,"VolCcy":0,)"
      R"("Confirm":false})";
  // Only the exact value demoEnv adds the suffix; demo and demoEnv2 show that neither a shorter
  // nor a longer name is enough.
  struct Case {
    const char* app_env;  // nullptr: unset
    bool with_ws;
    std::vector<std::string> channels;
  } cases[] = {
      {"demoEnv", true, {"allCandles|publish-demoEnv", "allCandlesInner|publish-demoEnv"}},
      {"demoEnv", false, {"allCandles|publish-demoEnv"}},
      {"demo", true, {"allCandles|publish", "allCandlesInner|publish"}},
      {"demoEnv2", true, {"allCandles|publish", "allCandlesInner|publish"}},
      {nullptr, false, {"allCandles|publish"}},
  };
  std::vector<Message> want;
  for (const auto& c : cases) {
    // The variable is set before the channel list is made and before anything is published, so
    // both steps see the same environment.
    if (c.app_env) {
      setenv("APP_ENV", c.app_env, 1);
    } else {
      unsetenv("APP_ENV");
    }
    CapturedOutput out;
    Publish(candle, core_, CandleChannels(c.with_ws));
    EXPECT_EQ(out.Text(), "");
    for (const std::string& ch : c.channels) want.push_back({ch, message});
  }
  // The wait accepts more messages than expected, and the size check after it catches a surplus.
  // The cases make 2 + 1 + 2 + 2 + 1 = 8 messages, compared in the order they were published.
  ASSERT_TRUE(dravo::testing::WaitFor([&] { return sub.Messages().size() >= want.size(); }, 5s));
  const std::vector<Message> got = sub.Messages();
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].channel, want[i].channel) << i;
    EXPECT_EQ(got[i].payload, want[i].payload) << i;
  }
}

TEST_F(CandleStore, RedisDownPrintsTheIndexAndPublishErrors) {
  const Candle c = Raw("BTC-USDT", "15m", RowOf("900", T("2"), T("84000")));
  redis_.Stop();
  CapturedOutput out;
  // With the server gone the store still returns no error: the failure shows only as a printed
  // line. The store line comes first all the same, so it is no proof that the value reached Redis.
  EXPECT_FALSE(Store(c, core_));
  Publish(c, core_, CandleChannels(true));
  const std::vector<std::string> lines = testing::Lines(out.Text());
  ASSERT_EQ(lines.size(), 4u) << out.Text();
  EXPECT_EQ(lines[0], "setToKey: candle15m|BTC-USDT|ts:900 ts:  price:  42000 from: rest");
  EXPECT_TRUE(lines[1].starts_with("err of ma7|ma30 add to redis: ")) << lines[1];
  // One line for each channel. The text before and after the reason is fixed, so the length test
  // is what proves that a reason stands between them.
  for (int i : {2, 3}) {
    EXPECT_TRUE(lines[i].starts_with("err of ma7|ma30 add to redis2: ")) << lines[i];
    EXPECT_TRUE(lines[i].ends_with(" rest")) << lines[i];
    EXPECT_GT(lines[i].size(), std::string("err of ma7|ma30 add to redis2:  rest").size());
  }
}

// One try; `progress` carries what earlier tries of the same row did. True when done.
bool StoreAndPublishOnce(const Candle& candle, CoreRef core, std::vector<std::string> channels,
                         StoreProgress& progress) {
  bool done = false;
  runtime::RunUntilDone([](Candle candle, CoreRef core, std::vector<std::string> channels,
                           StoreProgress& progress, bool& done) -> Task<void> {
    // The result leaves through the reference to done, and progress is updated in place, so the
    // caller can hand the same object to the next try.
    done = co_await StoreAndPublish(*core, candle, std::move(channels), progress);
  }(candle, core, std::move(channels), progress, done));
  return done;
}

bool StoreAndPublishOnce(const Candle& candle, CoreRef core, std::vector<std::string> channels) {
  // A fresh progress makes this a first try: everything is sent, and the lines are printed again.
  StoreProgress fresh;
  return StoreAndPublishOnce(candle, std::move(core), std::move(channels), fresh);
}

// A row whose index entry failed is tried again: only what is owed goes out (the marker it
// set itself does not count as "marked before"), nothing is printed, nothing is published
// twice.
TEST_F(CandleStore, AnotherTrySendsOnlyWhatIsOwedAndPrintsNothing) {
  Subscriber sub(redis_, {"allCandles|publish", "allCandlesInner|publish"});
  const Candle c = Raw("BTC-USDT", "15m", RowOf("900", T("2"), T("84000")));
  const std::string key = "candle15m|BTC-USDT|ts:900";
  const std::string index = "candle15m|BTC-USDT|sortedSet";
  // A plain string under the index key makes ZADD answer WRONGTYPE, while the value, the marker
  // and the publishing are not affected.
  redis_.Cli({"SET", index, "x"});  // the ZADD fails
  StoreProgress progress;
  {
    CapturedOutput out;
    EXPECT_FALSE(StoreAndPublishOnce(c, core_, CandleChannels(true), progress));
    const std::vector<std::string> lines = testing::Lines(out.Text());
    ASSERT_EQ(lines.size(), 2u) << out.Text();
    EXPECT_TRUE(lines[1].starts_with("err of ma7|ma30 add to redis: WRONGTYPE")) << lines[1];
  }
  // The marker is already set although the index entry is missing. A try that started afresh would
  // take it as proof of indexing and skip the ZADD for good, so progress has to carry over that
  // the entry is still owed.
  EXPECT_EQ(redis_.Cli({"GET", key + "|refer"}), "1");
  ASSERT_TRUE(dravo::testing::WaitFor([&] { return sub.Messages().size() >= 2; }, 5s));
  // The counts are taken after both messages have arrived, so they include all of the first try,
  // and the test's own SET as well. Equal counts afterwards mean that the second try sent neither
  // command.
  const int64_t sets = CommandCalls(redis_, "set");
  const int64_t publishes = CommandCalls(redis_, "publish");

  // Removing the string clears the way for the ZADD, the one step still owed.
  redis_.Cli({"DEL", index});
  CapturedOutput out;
  EXPECT_TRUE(StoreAndPublishOnce(c, core_, CandleChannels(true), progress));
  EXPECT_EQ(out.Text(), "");
  EXPECT_EQ(redis_.Cli({"ZRANGE", index, "0", "-1"}), key);
  EXPECT_EQ(CommandCalls(redis_, "set"), sets);  // the value was stored the first time
  EXPECT_EQ(CommandCalls(redis_, "publish"), publishes);
  EXPECT_TRUE(progress.Done());
}

TEST(StoreRetryPause, GrowsFromHalfASecondToFiveSeconds) {
  using std::chrono::milliseconds;
  // The pause doubles with each try, counted from 1, up to the limit: the fourth waits 4000 ms,
  // and the fifth would wait 8000 ms but is held at 5000.
  const milliseconds want[] = {milliseconds(500),  milliseconds(1000), milliseconds(2000),
                               milliseconds(4000), milliseconds(5000), milliseconds(5000)};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(StoreRetryPause(i + 1), want[i]) << i;
  // Doubling 39 times would give about 2.7e14 ms, so this checks that the limit also holds for a
  // row that keeps failing.
  EXPECT_EQ(StoreRetryPause(40), milliseconds(5000));
}

// The storage commands and the PUBLISHes go out in two bursts; error replies
// inside a burst still give every line, in the order of the commands.
TEST_F(CandleStore, StoreAndPublishPrintsEveryErrorOfAPipelinedBurstInOrder) {
  Subscriber sub(redis_, {"allCandles|publish", "allCandlesInner|publish"});
  const Candle c = Raw("BTC-USDT", "15m", RowOf("900", T("2"), T("84000")));
  const std::string key = "candle15m|BTC-USDT|ts:900";
  const std::string set_line = "setToKey: " + key + " ts:  price:  42000 from: rest";
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> before;  // redis-cli commands
    std::vector<std::string> lines;
    // Messages this step adds, not the total so far.
    size_t published;
  } cases[] = {
      {"first store", {}, {set_line, "sortedSet added to redis: 1 " + key}, 2},
      {"marked", {}, {set_line, "refName exist:  " + key + "|refer"}, 2},
      {"marker and index of the wrong type",
       {{"DEL", key + "|refer"},
        {"LPUSH", key + "|refer", "x"},
        {"SET", "candle15m|BTC-USDT|sortedSet", "x"}},
       {set_line,
        "err of ma7|ma30 add to redis: WRONGTYPE Operation against a key holding the wrong kind "
        "of value"},
       2},
      {"publishing refused",
       {{"DEL", key + "|refer"},
        {"DEL", "candle15m|BTC-USDT|sortedSet"},
        {"ACL", "SETUSER", "default", "-publish"}},
       {set_line, "sortedSet added to redis: 1 " + key,
        "err of ma7|ma30 add to redis2: NOPERM this user has no permissions to run the 'publish' "
        "command rest",
        "err of ma7|ma30 add to redis2: NOPERM this user has no permissions to run the 'publish' "
        "command rest"},
       0},
  };
  // The subscriber keeps every message since the start, so the expected number is a running total:
  // 2, 4, 6 and then still 6.
  size_t published = 0;
  for (const auto& step : cases) {
    for (const auto& command : step.before) redis_.Cli(command);
    CapturedOutput out;
    StoreAndPublishOnce(c, core_, CandleChannels(true));
    EXPECT_EQ(testing::Lines(out.Text()), step.lines) << step.what;
    published += step.published;
    // In the refused step the total is already reached and the wait ends at once; the equality
    // check after it guards against extra messages.
    ASSERT_TRUE(dravo::testing::WaitFor([&] { return sub.Messages().size() >= published; }, 5s))
        << step.what;
    EXPECT_EQ(sub.Messages().size(), published) << step.what;
  }
  // Gives the default user the right to publish back, since an ACL change stays on the server
  // after the step that made it.
  redis_.Cli({"ACL", "SETUSER", "default", "+publish"});
  // The value is intact after the failures of the marker, the index and the publishing, none of
  // which undoes the SET.
  EXPECT_EQ(redis_.Cli({"GET", key}),
            R"(["900","42000","42100","41900","42050","2","84000","84000","1"])");
}

}  // namespace
}  // namespace dravo::candle
