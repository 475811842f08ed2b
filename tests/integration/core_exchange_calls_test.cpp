// Core's exchange calls against sim-exchange: configuration read per call, the
// simulated-trading header, the failure lines, and the unsigned candle fetch.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/core.h"
#include "exchange/busy_answer.h"
#include "exchange/candle_data.h"
#include "exchange/rest.h"
#include "support/capture.h"
#include "support/child_process.h"
#include "support/servers.h"

namespace dravo {
namespace {

using testing::CapturedOutput;
using testing::SimExchange;

// Each test gets its own exchange, because sim_ is a plain member and gtest builds a new fixture
// object per test. MakeCore prepares a Core through a configuration file, and Invoke runs one
// signed call on it until it has finished.
class CoreExchangeCalls : public ::testing::Test {
 protected:
  // The credentials written are sim_'s own, so the simulated exchange can accept the signature.
  // With with_credentials false the whole credentialReadOnly object is left out, not written with
  // empty values. base_url need not belong to sim_; the failure tests pass addresses that cannot
  // answer.
  std::shared_ptr<Core> MakeCore(const std::string& env, const std::string& base_url,
                                 bool with_credentials = true) {
    std::string dir = testing::MakeTempDir();
    std::string credentials =
        with_credentials ? R"(,"credentialReadOnly":{"okAccessKey":")" + sim_.options().api_key +
                               R"(","secretKey":")" + sim_.options().secret_key +
                               R"(","okAccessPassphrase":")" + sim_.options().passphrase + "\"}"
                         : "";
    // The values are pasted in unescaped, so env and base_url must not contain quotes or
    // backslashes. For env "demoEnv" the text becomes
    // {"demoEnv":{"connect":{"restBaseUrl":"..."},"credentialReadOnly":{...}}}.
    testing::WriteFile(dir + "/c.json", "{\"" + env + R"(":{"connect":{"restBaseUrl":")" +
                                            base_url + "\"}" + credentials + "}}");
    // The variable is process-wide, so it is set just for cfg->Init and removed again before the
    // Core is built.
    setenv("APP_ENV", env.c_str(), 1);
    auto cfg = std::make_shared<config::MyConfig>();
    EXPECT_FALSE(cfg->Init({dir + "/c.json"}));
    unsetenv("APP_ENV");
    auto core = std::make_shared<Core>();
    // Env and Cfg are filled in by hand instead of through Core::Init, so these tests need no
    // Redis server.
    core->Env = env;
    core->Cfg = cfg;
    return core;
  }

  // The coroutine writes its result through a reference to the local `out`, which is sound because
  // RunUntilDone comes back only once the coroutine has ended.
  static exchange::RunResult Invoke(CoreRef core, std::string path) {
    exchange::RunResult out;
    runtime::RunUntilDone([](CoreRef c, std::string p, exchange::RunResult& o) -> Task<void> {
      o = co_await c->RestInvoke(p, "GET");
    }(core, std::move(path), out));
    return out;
  }

  SimExchange sim_;
};

// The near misses differ from "demoEnv" by one capital, a missing suffix and one trailing space,
// so a comparison that ignores case, matches a prefix or trims would fail here.
TEST_F(CoreExchangeCalls, SimulatedTradingHeaderOnlyForExactlyDemoEnv) {
  struct Case {
    const char* env;
    bool simulated;
  } cases[] = {{"demoEnv", true}, {"DemoEnv", false}, {"demo", false}, {"demoEnv ", false}};
  for (const auto& c : cases) {
    // Without the reset the second case would find two recorded requests and stop at the size
    // check.
    sim_.Reset();
    CapturedOutput out;
    auto [result, err] = Invoke(MakeCore(c.env, sim_.base_url()), "/api/v5/public/time");
    EXPECT_FALSE(err) << c.env;
    auto requests = sim_.Requests();
    ASSERT_EQ(requests.size(), 1u) << c.env;
    const auto& headers = requests[0].at("headers").as_object();
    bool has_header = false;
    for (const auto& [name, value] : headers) {
      // The name is compared in lower case because its spelling on the wire is not the point here.
      // The value counts too: a header with a value other than "1" leaves has_header false.
      std::string lower(name);
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(ch));
      if (lower == "x-simulated-trading") has_header = value.as_string() == "1";
    }
    EXPECT_EQ(has_header, c.simulated) << c.env;
    // The call's own record has to agree with what the exchange received.
    EXPECT_EQ(result->Header.find("x-simulated-trading:1\n") != std::string::npos, c.simulated);
  }
}

TEST_F(CoreExchangeCalls, TickerPathIsSentAndSignedWithItsQuery) {
  CapturedOutput out;
  auto [result, err] =
      Invoke(MakeCore("prodEnv", sim_.base_url()), "/api/v5/market/tickers?instType=SPOT");
  ASSERT_FALSE(err);
  EXPECT_EQ(result->Code, 200);
  auto requests = sim_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].at("target").as_string(), "/api/v5/market/tickers?instType=SPOT");
  // The timestamp stands between "PreHash: " and the method, so the line is checked in two pieces.
  // The newline after the query shows that nothing follows it in the signed text.
  EXPECT_NE(out.Text().find("  PreHash: "), std::string::npos);
  EXPECT_NE(out.Text().find("GET/api/v5/market/tickers?instType=SPOT\n"), std::string::npos);
}

TEST_F(CoreExchangeCalls, MissingCredentialsStillSignAndSend) {
  CapturedOutput out;
  auto [result, err] = Invoke(MakeCore("demoEnv", sim_.base_url(), false), "/api/v5/public/time");
  EXPECT_FALSE(err);  // the exchange's refusal is a valid envelope
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Code, 401);
  // The newline straight after the colon means the key header was recorded with an empty value.
  EXPECT_NE(result->Header.find("OK-ACCESS-KEY:\n"), std::string::npos);
  EXPECT_EQ(sim_.Requests().size(), 1u);
}

TEST_F(CoreExchangeCalls, SendFailurePrintsBothLinesAndShowSysTimePrintsTheRecord) {
  std::string dead = "http://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  auto core = MakeCore("demoEnv", dead);
  CapturedOutput out;
  runtime::RunUntilDone([](CoreRef c) -> Task<void> { co_await c->ShowSysTime(); }(core));
  std::string text = out.Text();
  // The leading newline in each of the three searches ties the match to the start of a line, so
  // something must have been printed before it.
  auto failed = text.find("\n请求失败！ ");
  auto invoke = text.find("\nrestInvoke1 err: /api/v5/public/time ");
  auto shown = text.find("\nserverSystem time: &{" + dead + "/api/v5/public/time  Accept:");
  ASSERT_NE(failed, std::string::npos) << text;
  ASSERT_NE(invoke, std::string::npos) << text;
  ASSERT_NE(shown, std::string::npos) << text;
  EXPECT_LT(failed, invoke);
  EXPECT_LT(invoke, shown);
  // The same message in both failure lines.
  std::string first = text.substr(failed + 1, text.find('\n', failed + 1) - failed - 1);
  std::string second = text.substr(invoke + 1, text.find('\n', invoke + 1) - invoke - 1);
  // The first label has no space inside it, so cutting after the first space leaves just the
  // message. The second prefix contains spaces and is cut by its known length.
  EXPECT_EQ(first.substr(first.find(' ') + 1),
            second.substr(std::string("restInvoke1 err: /api/v5/public/time ").size()));
  EXPECT_NE(text.find(" 0  {  []} 0s "), std::string::npos) << text;  // Code 0, empty Body
}

TEST_F(CoreExchangeCalls, UnparsableBaseAddressPrintsOnlyTheInvokeLine) {
  auto core = MakeCore("demoEnv", "http://[not a url");
  CapturedOutput out;
  runtime::RunUntilDone([](CoreRef c) -> Task<void> { co_await c->ShowSysTime(); }(core));
  std::string text = out.Text();
  // rfind with position 0 is a prefix test: the invoke line is the very first output, so neither a
  // request dump nor a send failure line came before it.
  EXPECT_EQ(text.rfind("restInvoke1 err: /api/v5/public/time ", 0), 0u) << text;
  EXPECT_NE(text.find("\nserverSystem time: <nil>\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Request("), std::string::npos);
}

TEST_F(CoreExchangeCalls, PublicFetchDecodesRowsAndTriesBusyAnswersAgain) {
  auto core = MakeCore("demoEnv", sim_.base_url());
  using Fetch = std::pair<std::shared_ptr<exchange::CandleData>, Err>;
  auto fetch = [&](std::string path) {
    Fetch out;
    runtime::RunUntilDone([](CoreRef c, std::string p, Fetch& o) -> Task<void> {
      o = co_await c->v5PublicInvoke(p);
    }(core, std::move(path), out));
    return out;
  };
  // One capture spans all five fetches, which lets the last check speak for the successful, busy
  // and failed ones together.
  CapturedOutput out;
  auto ok = fetch("/api/v5/market/candles?instId=BTC-USDT&bar=15m&limit=3");
  ASSERT_FALSE(ok.second);
  ASSERT_EQ(ok.first->Data.size(), 3u);
  EXPECT_EQ(ok.first->Data[0].size(), 9u);

  // An error status with a valid envelope that is not "busy" is an answer like any other.
  testing::SimFault failing;
  failing.mode = "status";
  failing.status = 500;
  // One use only, so the fault is spent by the next fetch.
  failing.count = 1;
  sim_.AddFault(failing);
  auto failed = fetch("/api/v5/market/candles?instId=BTC-USDT&bar=15m");
  ASSERT_FALSE(failed.second);
  EXPECT_TRUE(failed.first->Data.empty());

  // Busy answers (HTTP 429, code 50011) are tried again after a pause: two of them, then
  // the rows.
  sim_.Reset();
  testing::SimFault limited;
  limited.mode = "status";
  limited.status = 429;
  limited.path = "/api/v5/market/candles";
  limited.count = 2;
  sim_.AddFault(limited);
  auto retried = fetch("/api/v5/market/candles?instId=BTC-USDT&bar=15m&limit=2");
  ASSERT_FALSE(retried.second);
  EXPECT_EQ(retried.first->Data.size(), 2u);
  // Two busy answers and one with rows make three requests, counted since the reset above.
  EXPECT_EQ(sim_.Stats().requests, 3);

  // An exchange that stays busy fails the fetch with its code and message after the last try.
  limited.count = 0;
  // A count of 0 puts no limit on the fault. There is no reset here, so the request counter goes
  // on from 3.
  sim_.AddFault(limited);
  auto throttled = fetch("/api/v5/market/candles?instId=BTC-USDT&bar=15m");
  ASSERT_TRUE(throttled.second);
  EXPECT_FALSE(throttled.first);
  EXPECT_EQ(throttled.second->message,
            "exchange busy after 5 tries: HTTP 429, code 50011: Too Many Requests");
  EXPECT_EQ(sim_.Stats().requests, 3 + exchange::kBusyTries);

  // This also removes the unlimited 429 fault, which would otherwise still answer on the same
  // path.
  sim_.Reset();
  testing::SimFault objects;
  objects.mode = "wrong_shape";
  objects.path = "/api/v5/market/candles";
  sim_.AddFault(objects);
  auto wrong = fetch("/api/v5/market/candles?instId=BTC-USDT&bar=15m");
  EXPECT_TRUE(wrong.second);
  EXPECT_FALSE(wrong.first);
  EXPECT_EQ(out.Text(), "");  // the unsigned fetch prints nothing itself
}

}  // namespace
}  // namespace dravo
