// One ticker snapshot end to end: signed fetch from sim-exchange, the watch list
// in a real redis-server, records at log-sink through the shipper, and the
// published messages as a subscriber receives them.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "core/core.h"
#include "ident/hash.h"
#include "logship_wait.h"
#include "ops/metrics.h"
#include "runtime/runtime.h"
#include "support/capture.h"
#include "support/servers.h"
#include "ticker/snapshot.h"
#include "ticker_servers.h"
#include "ticker_subscriber.h"

namespace dravo::ticker {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::CapturedOutput;
using testing::CountOf;
using testing::Item;
using testing::PatternSubscriber;

// Printed once for each record handed to the shipper, so its count in the output tells how many
// records a snapshot produced.
constexpr char kStart[] = "start writelog: ";
constexpr char kRequested[] = "requested, response:";

class TickerSnapshot : public testing::TickerServers {
 protected:
  // Runs one snapshot and waits until the posts of its records have printed.
  void RunSnapshot(const CapturedOutput& out) {
    // The fixture's Core and the output go in as arguments because the coroutine lambda captures
    // nothing.
    runtime::RunUntilDone([](CoreRef core, const CapturedOutput& out) -> Task<void> {
      co_await RestTicker(core);
      // The number of start lines is taken once, after RestTicker has finished, and becomes the
      // number of responses to wait for. Three start lines mean three responses; a snapshot that
      // logged nothing has nothing to wait for.
      EXPECT_TRUE(co_await testing::WaitForText(out, kRequested, CountOf(out.Text(), kStart)));
    }(core_, out));
  }

  // Sorted, because the posts may reach the sink in another order than the items had; callers sort
  // their expected side too. A record without a string "body" throws and fails the test.
  static std::vector<std::string> Bodies(const std::vector<boost::json::object>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.emplace_back(r.at("body").as_string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(TickerSnapshot, ThreeWatchedUsdtSpotTickersAmongHundredsGiveThreeRecordsAndMessages) {
  std::vector<std::string> items;
  // Fillers that are not on the watch list. The items below replace some of them in place, so the
  // answer still holds 600, the length expected in the output.
  for (int i = 0; i < 600; ++i) {
    items.push_back(Item("F" + std::to_string(i) + "-USDT", "SPOT", "1", "2", "3"));
  }
  // The extra members askPx and vol24h must not show up in the expected message.
  items[10] = Item("BTC-USDT", "SPOT", "43210.5", "123456789.25", "1700000000000",
                   R"(,"askPx":"43210.6","vol24h":"2857.1")");
  items[20] = Item("DOGE-USDT", "SPOT", "0.1", "1", "1700000000003");  // sixth on the list
  // Watched and SPOT, but quoted in USDC, so it must give no record; the SWAP item below is
  // watched as well and fails on its type.
  items[250] = Item("BTC-USDC", "SPOT", "43200", "1", "1700000000000");
  // An empty price is expected as the number 0, not as an error. The volume 0.000001 must stay in
  // plain decimals, while SOL-USDT's 1500000000000000000000 must come out as 1.5e+21.
  items[300] = Item("ETH-USDT", "SPOT", "", "0.000001", "1700000000001");
  items[400] = Item("BTC-USDT-SWAP", "SWAP", "43211", "1", "1700000000000");
  items[500] = Item("SOL-USDT", "SPOT", "98.765", "1500000000000000000000", "1700000000002");
  ServeTickers(Answer(items));
  // Scores rise from 1 for SOL-USDT to 6 for DOGE-USDT. The curList line expected below ends after
  // five members, so DOGE-USDT gives no record although it is a watched USDT spot ticker in the
  // answer.
  Watch({"SOL-USDT", "BTC-USDC", "BTC-USDT", "BTC-USDT-SWAP", "ETH-USDT", "DOGE-USDT"});
  // Subscribed before the snapshot runs, because Redis keeps no published message for later
  // subscribers.
  PatternSubscriber sub(redis_.port(), "*");

  CapturedOutput out;
  RunSnapshot(out);

  // The _id is the hash of instId followed directly by ts. BTC-USDT's is written out, so a change
  // in HashString itself is noticed; the other two are computed and would change along with it.
  const std::vector<std::string> want = {
      R"({"_id":"03c77175c03e81563854c35","instId":"BTC-USDT","last":43210.5,"instType":"SPOT",)"
      R"("volCcy24h":123456789.25,"ts":1700000000000})",
      R"({"_id":")" + ident::HashString("ETH-USDT1700000000001") +
          R"(","instId":"ETH-USDT","last":0,"instType":"SPOT","volCcy24h":0.000001,)"
          R"("ts":1700000000001})",
      R"({"_id":")" + ident::HashString("SOL-USDT1700000000002") +
          R"(","instId":"SOL-USDT","last":98.765,"instType":"SPOT","volCcy24h":1.5e+21,)"
          R"("ts":1700000000002})",
  };
  // Published in the order of the answer's items, each after its hand-over.
  auto messages = sub.Messages(3);
  ASSERT_EQ(messages.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(messages[i].channel, "tickerInfo|publish");
    EXPECT_EQ(messages[i].payload, want[i]);
  }
  // Messages returns what has arrived so far, so asking for a fourth and still getting three after
  // 200 ms shows that nothing extra was published.
  EXPECT_TRUE(sub.Messages(4, 200ms).size() == 3u);

  ASSERT_TRUE(sink_.WaitForRecords(3));
  auto records = sink_.Records();
  ASSERT_EQ(records.size(), 3u);
  // Sorted in a copy: `want` itself keeps the order in which the messages were published.
  auto sorted_want = want;
  std::sort(sorted_want.begin(), sorted_want.end());
  EXPECT_EQ(Bodies(records), sorted_want);
  std::vector<std::string> paths;
  for (const auto& r : records) paths.emplace_back(r.at("path").as_string());
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/vembrel.log.ticker.BTC-USDT",
                                             "/vembrel.log.ticker.ETH-USDT",
                                             "/vembrel.log.ticker.SOL-USDT"}));

  const std::string text = out.Text();
  // rfind with position 0 matches only at the very start, so this must be the first line printed,
  // and nothing may stand between "err: " and the line's end.
  EXPECT_EQ(text.rfind("getAllTickerInfo err: \n", 0), 0u) << text;
  const auto length = text.find("\nitemList length: 600\n");
  const auto list = text.find("\ncurList:  [SOL-USDT BTC-USDC BTC-USDT BTC-USDT-SWAP ETH-USDT]\n");
  ASSERT_NE(length, std::string::npos) << text;
  ASSERT_NE(list, std::string::npos) << text;
  // The answer is unpacked and counted before the watch list is read.
  EXPECT_LT(length, list);
  EXPECT_EQ(CountOf(text, kStart), 3u);
  // The start line carries the same _id as the published message, so the two can be matched.
  EXPECT_NE(text.find("start writelog: vembrel.log.ticker.BTC-USDT 03c77175c03e81563854c35\n"),
            std::string::npos);
}

TEST_F(TickerSnapshot, SimulatedAnswerIsSignedAndOnlyWatchedUsdtSpotTickersGoOut) {
  // Five members, so none is lost to the limit of five and each absence below is due to the ticker
  // itself. BTC-USDT-250627 contains "-USDT" but does not end with it.
  Watch({"BTC-USDT", "BTC-USDC", "BTC-USDT-SWAP", "ETH-USDT", "BTC-USDT-250627"});
  PatternSubscriber sub(redis_.port(), "*");
  CapturedOutput out;
  RunSnapshot(out);

  auto requests = sim_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].at("target").as_string(), kTickersPath);
  EXPECT_EQ(requests[0].at("auth").as_string(), "ok");
  EXPECT_NE(out.Text().find("\nitemList length: 316\n"), std::string::npos) << out.Text();

  auto messages = sub.Messages(2);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(sub.Messages(3, 200ms).size(), 2u);
  ASSERT_TRUE(sink_.WaitForRecords(2));
  std::vector<std::string> payloads;
  std::vector<std::string> instruments;
  // Matched against the whole payload, so a changed member order, an added member or a quoted
  // number fails. The _id must have 23 lowercase hex digits.
  static const std::regex kForm(
      R"re(\{"_id":"[0-9a-f]{23}","instId":"[A-Z]+-USDT","last":[0-9.e+-]+,"instType":"SPOT",)re"
      R"re("volCcy24h":[0-9.e+-]+,"ts":[0-9]+\})re");
  for (const auto& m : messages) {
    EXPECT_EQ(m.channel, "tickerInfo|publish");
    EXPECT_TRUE(std::regex_match(m.payload, kForm)) << m.payload;
    const auto v = boost::json::parse(m.payload).as_object();
    const std::string inst(v.at("instId").as_string());
    instruments.push_back(inst);
    // The hash is computed again from the message's own instId and ts, since the simulator's times
    // are not known beforehand. as_int64 throws if ts was not written as an integer.
    EXPECT_EQ(v.at("_id").as_string(),
              ident::HashString(inst + std::to_string(v.at("ts").as_int64())));
    payloads.push_back(m.payload);
  }
  // Sorted, because the messages follow the order of the simulator's answer, which this test does
  // not fix.
  std::sort(instruments.begin(), instruments.end());
  EXPECT_EQ(instruments, (std::vector<std::string>{"BTC-USDT", "ETH-USDT"}));
  std::sort(payloads.begin(), payloads.end());
  EXPECT_EQ(Bodies(sink_.Records()), payloads);  // the same bytes in both places
}

TEST_F(TickerSnapshot, EmptyWatchListLogsAndPublishesNothing) {
  PatternSubscriber sub(redis_.port(), "*");
  CapturedOutput out;
  RunSnapshot(out);
  // Proves that the snapshot got as far as reading the watch list, so the silence checked below
  // does not come from an earlier failure.
  EXPECT_NE(out.Text().find("\ncurList:  []\n"), std::string::npos) << out.Text();
  EXPECT_EQ(CountOf(out.Text(), kStart), 0u);
  EXPECT_TRUE(sub.Messages(1, 200ms).empty());
  EXPECT_TRUE(sink_.Records().empty());
}

TEST_F(TickerSnapshot, ChannelSuffixFollowsAppEnvAtEachPublication) {
  ServeTickers(Answer({Item("BTC-USDT", "SPOT", "1", "1", "1")}));
  Watch({"BTC-USDT"});
  // The match is exact: another case or a trailing space gives the plain channel, just as an empty
  // or unset variable does.
  struct Case {
    const char* app_env;  // null: unset
    const char* channel;
  } cases[] = {
      {"demoEnv", "tickerInfo|publish-demoEnv"}, {"DemoEnv", "tickerInfo|publish"},
      {"demoEnv ", "tickerInfo|publish"},        {"", "tickerInfo|publish"},
      {nullptr, "tickerInfo|publish"},
  };
  // The trailing * takes the channel with and without a suffix, so a message on the wrong one is
  // still received and shows up in the comparison. One subscriber serves all the cases.
  PatternSubscriber sub(redis_.port(), "tickerInfo|publish*");
  std::size_t seen = 0;
  for (const auto& c : cases) {
    // The Core keeps the environment it was made with; only the variable counts.
    if (c.app_env) {
      setenv("APP_ENV", c.app_env, 1);
    } else {
      // setenv must not be given a null value, so the null case removes the variable.
      unsetenv("APP_ENV");
    }
    CapturedOutput out;
    RunSnapshot(out);
    // Messages pile up over the cases: the third snapshot waits for three in all, and back() is
    // the one it published.
    auto messages = sub.Messages(++seen);
    ASSERT_EQ(messages.size(), seen) << (c.app_env ? c.app_env : "unset");
    EXPECT_EQ(messages.back().channel, c.channel) << (c.app_env ? c.app_env : "unset");
  }
}

TEST_F(TickerSnapshot, BadItemEndsTheSnapshotAfterEarlierItemsWerePublished) {
  // The first bad item is a string where an object belongs; the second is an object whose "last"
  // is a number instead of a string.
  struct Case {
    std::string bad_item;
    std::string line;
  } cases[] = {
      {R"("ETH-USDT")",
       "restTicker unmarshal err:  json: cannot unmarshal string into Go value of type "
       "ticker.TickerInfoResp\n"},
      {R"({"instId":"ETH-USDT","instType":"SPOT","last":4.5})",
       "restTicker unmarshal err:  json: cannot unmarshal number into Go struct field "
       "TickerInfoResp.last of type string\n"},
  };
  Watch({"BTC-USDT", "ETH-USDT", "SOL-USDT"});
  PatternSubscriber sub(redis_.port(), "*");
  std::size_t published = 0;
  for (const auto& c : cases) {
    sim_.Reset();
    ServeTickers(Answer({Item("BTC-USDT", "SPOT", "1", "1", "1"), c.bad_item,
                         Item("SOL-USDT", "SPOT", "1", "1", "1")}));
    CapturedOutput out;
    RunSnapshot(out);
    const std::string text = out.Text();
    // The bad item is counted too: the list is split first, and each item is decoded only when its
    // turn comes.
    EXPECT_NE(text.find("\nitemList length: 3\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n" + c.line), std::string::npos) << text;
    // Only BTC-USDT, ahead of the bad item, was handed over. SOL-USDT is valid and watched but
    // comes after it, so it is not reached.
    EXPECT_EQ(CountOf(text, kStart), 1u) << text;
    EXPECT_EQ(CountOf(text, "start writelog: vembrel.log.ticker.BTC-USDT "), 1u) << text;
    auto messages = sub.Messages(++published);
    ASSERT_EQ(messages.size(), published);
    EXPECT_NE(messages.back().payload.find("\"instId\":\"BTC-USDT\""), std::string::npos);
  }
  // One record from each of the two cases.
  EXPECT_TRUE(sink_.WaitForRecords(2));
  EXPECT_EQ(sink_.Records().size(), 2u);
}

TEST_F(TickerSnapshot, UnusableAnswersEndTheSnapshotWithTheirLines) {
  struct Case {
    const char* mode;
    int status;
    const char* want;  // a line of this snapshot
    bool lists;        // the answer has a (maybe empty) list: the watch list is read
  } cases[] = {
      {"empty", 0, "\nrestTicker err:  unexpected end of JSON input\n", false},
      {"refuse", 0, "\nrestTicker err:  unexpected end of JSON input\n", false},
      {"empty", 500, "\nrestTicker err:  unexpected end of JSON input\n", false},
      {"html", 0, "\nrestTicker err:  invalid character '<' looking for beginning of value\n",
       false},
      {"status", 429, "\nitemList length: 0\n", true},
  };
  // The ticker is watched, so a missing record comes from the answer and not from an empty watch
  // list.
  Watch({"BTC-USDT"});
  for (const auto& c : cases) {
    sim_.Reset();
    testing::SimFault fault;
    fault.mode = c.mode;
    fault.status = c.status;
    sim_.AddFault(fault);
    CapturedOutput out;
    RunSnapshot(out);
    const std::string text = out.Text();
    EXPECT_EQ(text.rfind("getAllTickerInfo err: \n", 0), 0u) << c.mode << "\n" << text;
    EXPECT_NE(text.find(c.want), std::string::npos) << c.mode << "\n" << text;
    // Compared with the flag in both directions: the line must be there when `lists` is true and
    // absent when it is false. Only the 429 answer gets that far, with a list of length 0.
    EXPECT_EQ(text.find("curList: ") != std::string::npos, c.lists) << c.mode << "\n" << text;
    EXPECT_EQ(text.find("itemList length:") != std::string::npos, c.lists) << c.mode;
    EXPECT_EQ(CountOf(text, kStart), 0u) << c.mode;
  }
  EXPECT_TRUE(sink_.Records().empty());
}

TEST_F(TickerSnapshot, NoResultRecordEndsTheSnapshotAfterTheRequestLines) {
  // Replaces the Core from SetUp by one whose base URL contains a space, so no valid request can
  // be made from it.
  core_ = MakeCore("http://127.0.0.1:1 bad");
  Watch({"BTC-USDT"});
  CapturedOutput out;
  RunSnapshot(out);
  const std::string text = out.Text();
  EXPECT_EQ(
      text.rfind("getAllTickerInfo err: \nrestInvoke1 err: " + std::string(kTickersPath) + " ", 0),
      0u)
      << text;
  // Two line ends in all: the getAllTickerInfo line and the restInvoke1 line, with no list or
  // unmarshal line after them.
  EXPECT_EQ(CountOf(text, "\n"), 2u) << text;
  EXPECT_TRUE(sim_.Requests().empty());
}

// A leader that lost its lease while it waited takes no snapshot: a fence that
// no longer holds before the call stops it before its first line; one that
// stops holding while the call was out lets no record go out.
TEST_F(TickerSnapshot, AFenceThatNoLongerHoldsLetsNoCallOrRecordOut) {
  ServeTickers(Answer({Item("BTC-USDT", "SPOT", "1", "2", "1700000000000")}));
  Watch({"BTC-USDT"});
  // Counts only requests whose target starts with the tickers path, so other requests to the
  // simulator would not disturb the result.
  const auto ticker_calls = [&] {
    int n = 0;
    for (const auto& r : sim_.Requests()) {
      n += std::string(r.at("target").as_string()).rfind(kTickersPath, 0) == 0 ? 1 : 0;
    }
    return n;
  };
  // The number of times the fence answers that it holds. With 0 the check before the call already
  // fails; with 1 that check passes, the call goes out, and the check after the answer fails.
  for (int holding_checks : {0, 1}) {
    PatternSubscriber sub(redis_.port(), "*");
    const int calls_before = ticker_calls();
    // Shared through a pointer because the fence is passed by value: every copy must advance the
    // same counter.
    auto checks = std::make_shared<int>(0);
    // For holding_checks of 1, the first check compares 0 < 1 and holds, the second 1 < 1 and does
    // not, and neither does any later one.
    const lease::Fence fence([checks, holding_checks] { return (*checks)++ < holding_checks; },
                             "me", "tok");
    CapturedOutput out;
    runtime::RunUntilDone([](CoreRef core, lease::Fence fence) -> Task<void> {
      // Called directly, since RunSnapshot passes no fence.
      co_await RestTicker(core, fence);
      co_await runtime::Sleep(200ms);  // room for a record that should not go
    }(core_, fence));
    // The requests of both rounds add up, hence the difference: no call in the first round and
    // exactly one in the second.
    EXPECT_EQ(ticker_calls() - calls_before, holding_checks) << holding_checks;
    EXPECT_EQ(out.Text().find("getAllTickerInfo err: ") != std::string::npos, holding_checks == 1);
    EXPECT_EQ(out.Text().find(kStart), std::string::npos) << out.Text();
    EXPECT_TRUE(sub.Messages(1, 300ms).empty());
  }
}

// A PUBLISH the server refuses prints nothing and the ticker is still logged,
// but the snapshot did not reach its subscribers: standard error says so,
// and it is no good snapshot (the metrics, and /readyz, see no new one).
TEST_F(TickerSnapshot, AFailedPublishIsReportedAndTheSnapshotIsNoGoodOne) {
  ServeTickers(Answer({Item("BTC-USDT", "SPOT", "1", "2", "1700000000000"),
                       Item("ETH-USDT", "SPOT", "3", "4", "1700000000000")}));
  Watch({"BTC-USDT", "ETH-USDT"});
  // Takes only PUBLISH from the user the client connects as, so the watch list can still be read.
  // The server belongs to this test's fixture, so other tests keep their rights.
  redis_.Cli({"ACL", "SETUSER", "default", "-publish"});
  // The value is shared by the whole process and earlier tests may have set it, so it is compared
  // with itself and not with a fixed one.
  const auto good_before = ops::LastGoodTickerSnapshot();
  CapturedOutput out;
  ::testing::internal::CaptureStderr();
  RunSnapshot(out);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Both tickers are still handed to the shipper: the first refused PUBLISH does not end the
  // snapshot.
  EXPECT_EQ(CountOf(out.Text(), kStart), 2u) << out.Text();
  EXPECT_EQ(out.Text().find("NOPERM"), std::string::npos) << out.Text();
  // The failures are gathered into one line with their count and the server's reason.
  EXPECT_NE(err.find("publishing 2 of 2 tickers on tickerInfo|publish failed, the snapshot "
                     "counts as failed: NOPERM"),
            std::string::npos)
      << err;
  EXPECT_EQ(ops::LastGoodTickerSnapshot(), good_before);
  EXPECT_TRUE(sink_.WaitForRecords(2));
}

}  // namespace
}  // namespace dravo::ticker
