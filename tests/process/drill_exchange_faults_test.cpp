// Fault drill: the exchange breaks candle fetches in every way it can - a connection
// closed without an answer, a body cut short, an HTML page, an empty body, 429 and 500
// answers, "data" of the wrong shape, a 5 MB answer, an answer that never starts, one that
// stalls mid-body, and the exchange gone altogether. Each request must end with the line
// its behaviour defines, the hung ones must not hold up the others, and requests after
// the faults must be served.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/drill.h"

namespace dravo {
namespace {

using namespace std::chrono_literals;
using testing::CountLinesStartingWith;
using testing::DrillWorld;
using testing::Request;

constexpr const char* kFailed = "cr.v5PublicInvoke err: ";
constexpr const char* kCount = "cr.v5PublicInvoke result count: ";

// Requests that have ended, either way.
int Ended(const testing::DravoProcess& dravo) {
  const std::string out = dravo.Stdout();
  return CountLinesStartingWith(out, kFailed) + CountLinesStartingWith(out, kCount);
}

// The lines that ended requests, in order.
std::vector<std::string> Endings(const testing::DravoProcess& dravo) {
  std::vector<std::string> endings;
  for (const std::string& line : testing::Lines(dravo.Stdout())) {
    if (line.rfind(kFailed, 0) == 0 || line.rfind(kCount, 0) == 0) endings.push_back(line);
  }
  return endings;
}

std::string LastEnding(const testing::DravoProcess& dravo) {
  const std::vector<std::string> endings = Endings(dravo);
  return endings.empty() ? "" : endings.back();
}

// Pushes one request and returns the line that ended it ("" when none came in time).
std::string Serve(DrillWorld& world, const testing::DravoProcess& dravo, const std::string& inst_id,
                  const std::string& limit = "2") {
  const int before = Ended(dravo);
  world.Push({Request(inst_id, "15m", limit)});
  if (!testing::WaitFor([&] { return Ended(dravo) > before; }, 20s)) return "";
  return LastEnding(dravo);
}

struct FaultCase {
  const char* inst_id;  // sim-exchange breaks the answer as the name says
  const char* ending;   // the line that must end the request
};

TEST(DrillExchangeFaults, EveryBrokenAnswerEndsItsRequestAndLaterRequestsAreServed) {
  DrillWorld world;
  // The 5 MB answer's fifty thousand rows take the shipper most of an hour: with the
  // longest stop budget this instance still takes the requests after it.
  std::unique_ptr<testing::DravoProcess> dravo = world.StartDravo({"DRAVO_STOP_SECONDS=3600"});

  // Two fetches that hang: one before the answer's head, one in the middle of its body.
  // They stay open while everything below runs.
  world.Push({Request("FAULT-HANG-USDT", "15m", "2"), Request("FAULT-HANGBODY-USDT", "15m", "2")});
  ASSERT_TRUE(testing::WaitFor(
      [&] { return CountLinesStartingWith(dravo->Stdout(), "restLink: ") == 2; }, 10s));
  ASSERT_TRUE(testing::WaitFor([&] { return world.sim().Stats().requests >= 3; }, 5s));

  const FaultCase cases[] = {
      // Tried again after growing pauses, then failed: closed without a byte of answer,
      // half the announced body and closed, a 502 page in HTML.
      {"FAULT-REFUSE-USDT", kFailed},
      {"FAULT-TRUNCATE-USDT", kFailed},
      {"FAULT-HTML-USDT", kFailed},
      {"FAULT-EMPTY-USDT", kFailed},  // 200 with an empty body: refused at once
      // Too many requests: tried again after growing pauses, then failed, never an empty
      // success.
      {"FAULT-429-USDT",
       "cr.v5PublicInvoke err: exchange busy after 5 tries: HTTP 429, code 50011: Too Many "
       "Requests"},
      // A 500 with its envelope, every time: tried again, then failed with the count of the
      // last answer.
      {"FAULT-500-USDT", "cr.v5PublicInvoke result count: 0"},
      {"FAULT-SHAPE-USDT", kFailed},  // "data" holds objects instead of rows
      {"BTC-USDT", "cr.v5PublicInvoke result count: 2"},
  };
  for (const FaultCase& c : cases) {
    const std::string ending = Serve(world, *dravo, c.inst_id);
    std::printf("[drill] %s -> %s\n", c.inst_id, ending.c_str());
    EXPECT_EQ(ending.rfind(c.ending, 0), 0u) << c.inst_id << " ended with: " << ending;
  }

  // A 5 MB answer: about fifty thousand rows, all counted and handed on one at a time.
  const std::string huge = Serve(world, *dravo, "FAULT-HUGE-USDT");
  std::printf("[drill] FAULT-HUGE-USDT -> %s\n", huge.c_str());
  ASSERT_EQ(huge.rfind(kCount, 0), 0u) << huge;
  EXPECT_GT(std::stol(huge.substr(std::string(kCount).size())), 30000);
  // Requests after it are still served while its rows are being shipped.
  EXPECT_EQ(Serve(world, *dravo, "ETH-USDT"), "cr.v5PublicInvoke result count: 2");
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        return world.redis().Cli({"ZCARD", "candle15m|ETH-USDT|sortedSet"}) == "2";
      },
      10s))
      << "the rows of a request after the 5 MB answer are stored";

  // The two hung fetches have not ended: every ending so far belongs to another request.
  const int ended_before_stop = Ended(*dravo);
  EXPECT_EQ(ended_before_stop, 10);

  // The exchange goes away: the hung fetches end with their failures once their tries
  // are spent, and a request made while nothing listens fails the same way.
  world.StopExchange();
  ASSERT_TRUE(testing::WaitFor([&] { return Ended(*dravo) == ended_before_stop + 2; }, 20s));
  const std::vector<std::string> endings = Endings(*dravo);
  for (std::size_t i = endings.size() - 2; i < endings.size(); ++i) {
    std::printf("[drill] a hung fetch when the exchange went away -> %s\n", endings[i].c_str());
    EXPECT_EQ(endings[i].rfind(kFailed, 0), 0u) << endings[i];
  }
  const std::string refused = Serve(world, *dravo, "SOL-USDT");
  std::printf("[drill] exchange down -> %s\n", refused.c_str());
  EXPECT_EQ(refused.rfind(kFailed, 0), 0u) << refused;
  EXPECT_NE(refused.find("refused"), std::string::npos) << refused;

  // Back on the same address: served again, by the same process.
  world.StartExchange();
  EXPECT_EQ(Serve(world, *dravo, "SOL-USDT"), "cr.v5PublicInvoke result count: 2");
  EXPECT_TRUE(dravo->process().Running());
}

// Failures that pass are tried again and the request is stored; a refusal is not tried
// again, the request ends as failed, and standard error names it once.
TEST(DrillExchangeFaults, PassingFailuresAreTriedAgainAndARefusalIsFetchedOnce) {
  DrillWorld world;
  world.redis().Cli({"DEL", "tickersList|sortedSet"});
  auto dravo = world.StartDravo({"DRAVO_INSTANCE=xf", "DRAVO_LEADER=always"});
  testing::SimFault failing;
  failing.mode = "status";
  failing.status = 500;
  failing.inst_id = "BTC-USDT";
  failing.count = 1;
  world.sim().AddFault(failing);
  testing::SimFault unavailable;
  unavailable.mode = "body";
  unavailable.body = R"({"code":"50001","msg":"Service temporarily unavailable","data":[]})";
  unavailable.inst_id = "ETH-USDT";
  unavailable.count = 1;
  world.sim().AddFault(unavailable);
  world.Push({Request("BTC-USDT", "15m", "2"), Request("ETH-USDT", "15m", "2"),
              Request("NOPE-USDT", "15m", "2")});
  for (const char* index : {"candle15m|BTC-USDT|sortedSet", "candle15m|ETH-USDT|sortedSet"}) {
    EXPECT_TRUE(testing::WaitFor(
        [&] {
          return world.redis().Cli({"ZCARD", index}) == "2";
        },
        15s))
        << index << "\n"
        << dravo->Stdout();
  }
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        return world.redis().Cli({"LLEN", "restQueue|processing|xf"}) == "0";
      },
      10s));
  int btc = 0, eth = 0, nope = 0;
  for (const auto& r : world.sim().Requests()) {
    const std::string target(r.at("target").as_string());
    btc += target.find("instId=BTC-USDT&") != std::string::npos ? 1 : 0;
    eth += target.find("instId=ETH-USDT&") != std::string::npos ? 1 : 0;
    nope += target.find("instId=NOPE-USDT&") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(btc, 2);
  EXPECT_EQ(eth, 2);
  EXPECT_EQ(nope, 1);
  EXPECT_EQ(world.redis().Cli({"EXISTS", "candle15m|NOPE-USDT|sortedSet"}), "0");
  const std::string warnings = dravo->WarningsAndErrors();
  EXPECT_NE(warnings.find("candle fetch failed: endpoint=/api/v5/market/candles "
                          "instId=NOPE-USDT bar=15m status=200 code=51001"),
            std::string::npos)
      << warnings;
  // The fetches that passed on their second try leave no warning.
  EXPECT_EQ(warnings.find("instId=BTC-USDT"), std::string::npos) << warnings;
  EXPECT_EQ(warnings.find("instId=ETH-USDT"), std::string::npos) << warnings;
}

}  // namespace
}  // namespace dravo
