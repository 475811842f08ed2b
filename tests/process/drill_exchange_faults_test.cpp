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
  if (!testing::WaitFor([&] { return Ended(dravo) > before; }, 15s)) return "";
  return LastEnding(dravo);
}

struct FaultCase {
  const char* inst_id;  // sim-exchange breaks the answer as the name says
  const char* ending;   // the line that must end the request
};

TEST(DrillExchangeFaults, EveryBrokenAnswerEndsItsRequestAndLaterRequestsAreServed) {
  DrillWorld world;
  std::unique_ptr<testing::DravoProcess> dravo = world.StartDravo();

  // Two fetches that hang: one before the answer's head, one in the middle of its body.
  // They stay open while everything below runs.
  world.Push({Request("FAULT-HANG-USDT", "15m", "2"), Request("FAULT-HANGBODY-USDT", "15m", "2")});
  ASSERT_TRUE(testing::WaitFor(
      [&] { return CountLinesStartingWith(dravo->Stdout(), "restLink: ") == 2; }, 10s));
  ASSERT_TRUE(testing::WaitFor([&] { return world.sim().Stats().requests >= 3; }, 5s));

  const FaultCase cases[] = {
      {"FAULT-REFUSE-USDT", kFailed},    // closed without a byte of answer
      {"FAULT-TRUNCATE-USDT", kFailed},  // half the announced body, then closed
      {"FAULT-HTML-USDT", kFailed},      // a 502 page in HTML
      {"FAULT-EMPTY-USDT", kFailed},     // 200 with an empty body
      // Too many requests: tried again after growing pauses, then failed, never an empty
      // success.
      {"FAULT-429-USDT",
       "cr.v5PublicInvoke err: exchange busy after 5 tries: HTTP 429, code 50011: Too Many "
       "Requests"},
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

  // The exchange goes away: the hung fetches end with their failures, and a request made
  // while nothing listens fails at once.
  world.StopExchange();
  ASSERT_TRUE(testing::WaitFor([&] { return Ended(*dravo) == ended_before_stop + 2; }, 10s));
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

}  // namespace
}  // namespace dravo
