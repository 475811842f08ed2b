// Core's exchange calls against sim-exchange: configuration read per call, the
// simulated-trading header, the failure lines, and the unsigned candle fetch.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/core.h"
#include "exchange/answer_verdict.h"
#include "exchange/candle_data.h"
#include "exchange/rest.h"
#include "support/capture.h"
#include "support/child_process.h"
#include "support/servers.h"

namespace dravo {
namespace {

using testing::CapturedOutput;
using testing::SimExchange;

// Drives Core's REST calls against a simulated exchange. gtest builds a new fixture for each test,
// so sim_ carries nothing from one test to the next; a test that loops over cases has to call
// sim_.Reset() itself, because its cases share one server.
class CoreExchangeCalls : public ::testing::Test {
 protected:
  // Writes a one-environment config file and loads it into a new Core. env and base_url are pasted
  // into the JSON unescaped, so neither may contain a quote or a backslash. The environment name
  // is used three times, as the root key of the file, as APP_ENV during Init and as core->Env, and
  // all three have to agree.
  std::shared_ptr<Core> MakeCore(const std::string& env, const std::string& base_url,
                                 bool with_credentials = true) {
    std::string dir = testing::MakeTempDir();
    // The fragment carries its own leading comma, so an empty one still leaves valid JSON. With
    // credentials the file reads {"demoEnv":{"connect":{...},"credentialReadOnly":{...}}}; without
    // them it ends after connect.
    std::string credentials =
        with_credentials ? R"(,"credentialReadOnly":{"okAccessKey":")" + sim_.options().api_key +
                               R"(","secretKey":")" + sim_.options().secret_key +
                               R"(","okAccessPassphrase":")" + sim_.options().passphrase + "\"}"
                         : "";
    testing::WriteFile(dir + "/c.json", "{\"" + env + R"(":{"connect":{"restBaseUrl":")" +
                                            base_url + "\"}" + credentials + "}}");
    // The environment is process-wide, so the variable is removed again after Init to keep it from
    // reaching later tests. A value set before the run is lost too.
    setenv("APP_ENV", env.c_str(), 1);
    auto cfg = std::make_shared<config::MyConfig>();
    EXPECT_FALSE(cfg->Init({dir + "/c.json"}));
    unsetenv("APP_ENV");
    auto core = std::make_shared<Core>();
    core->Env = env;
    core->Cfg = cfg;
    return core;
  }

  // Runs one GET to its end on the calling thread's behalf and hands back the result and error
  // pair. The coroutine owns its copies of core and path, but writes through a reference to out,
  // which therefore has to outlive it.
  static exchange::RunResult Invoke(CoreRef core, std::string path) {
    exchange::RunResult out;
    runtime::RunUntilDone([](CoreRef c, std::string p, exchange::RunResult& o) -> Task<void> {
      o = co_await c->RestInvoke(p, "GET");
    }(core, std::move(path), out));
    return out;
  }

  SimExchange sim_;
};

TEST_F(CoreExchangeCalls, SimulatedTradingHeaderOnlyForExactlyDemoEnv) {
  // The near misses differ in the case of one letter, in a missing suffix and in one trailing
  // space, so a comparison that folds case, matches a prefix or trims would fail here.
  struct Case {
    const char* env;
    bool simulated;
  } cases[] = {{"demoEnv", true}, {"DemoEnv", false}, {"demo", false}, {"demoEnv ", false}};
  for (const auto& c : cases) {
    // Forgets the request of the previous case; otherwise the count of one below would fail from
    // the second case on.
    sim_.Reset();
    CapturedOutput out;
    auto [result, err] = Invoke(MakeCore(c.env, sim_.base_url()), "/api/v5/public/time");
    EXPECT_FALSE(err) << c.env;
    auto requests = sim_.Requests();
    ASSERT_EQ(requests.size(), 1u) << c.env;
    const auto& headers = requests[0].at("headers").as_object();
    bool has_header = false;
    // HTTP header names are case-insensitive, so the name is lowered before it is compared. The
    // value must be exactly "1" to count.
    for (const auto& [name, value] : headers) {
      std::string lower(name);
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(ch));
      if (lower == "x-simulated-trading") has_header = value.as_string() == "1";
    }
    EXPECT_EQ(has_header, c.simulated) << c.env;
    // Checks the header text that Core reports as well, so the record and what the exchange
    // received cannot drift apart.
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
  EXPECT_NE(out.Text().find("  PreHash: "), std::string::npos);
  // The newline directly after the query shows that the signed text ends there, with no body
  // appended for a GET.
  EXPECT_NE(out.Text().find("GET/api/v5/market/tickers?instType=SPOT\n"), std::string::npos);
}

TEST_F(CoreExchangeCalls, MissingCredentialsStillSignAndSend) {
  CapturedOutput out;
  auto [result, err] = Invoke(MakeCore("demoEnv", sim_.base_url(), false), "/api/v5/public/time");
  EXPECT_FALSE(err);  // the exchange's refusal is a valid envelope
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Code, 401);
  // The key header is still written, with nothing after its colon.
  EXPECT_NE(result->Header.find("OK-ACCESS-KEY:\n"), std::string::npos);
  EXPECT_EQ(sim_.Requests().size(), 1u);
}

TEST_F(CoreExchangeCalls, SendFailurePrintsBothLinesAndShowSysTimePrintsTheRecord) {
  std::string dead = "http://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  auto core = MakeCore("demoEnv", dead);
  CapturedOutput out;
  runtime::RunUntilDone([](CoreRef c) -> Task<void> { co_await c->ShowSysTime(); }(core));
  std::string text = out.Text();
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
  // Both substrings start one past the newline matched by find and stop before the next one. Each
  // then loses its own prefix: the first up to its only leading space, the second by the length of
  // the fixed text, which leaves the bare messages to compare.
  std::string second = text.substr(invoke + 1, text.find('\n', invoke + 1) - invoke - 1);
  EXPECT_EQ(first.substr(first.find(' ') + 1),
            second.substr(std::string("restInvoke1 err: /api/v5/public/time ").size()));
  EXPECT_NE(text.find(" 0  {  []} 0s "), std::string::npos) << text;  // Code 0, empty Body
}

TEST_F(CoreExchangeCalls, UnparsableBaseAddressPrintsOnlyTheInvokeLine) {
  // The bracket opens an IPv6 host that is never closed, so no request can be built from this
  // address.
  auto core = MakeCore("demoEnv", "http://[not a url");
  CapturedOutput out;
  runtime::RunUntilDone([](CoreRef c) -> Task<void> { co_await c->ShowSysTime(); }(core));
  std::string text = out.Text();
  // rfind with position 0 is a prefix test: the invoke line has to be the very first output.
  EXPECT_EQ(text.rfind("restInvoke1 err: /api/v5/public/time ", 0), 0u) << text;
  EXPECT_NE(text.find("\nserverSystem time: <nil>\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Request("), std::string::npos);
}

TEST_F(CoreExchangeCalls, PublicFetchTriesPassingFailuresAgainAndNeverRefusals) {
  auto core = MakeCore("demoEnv", sim_.base_url());
  auto fetch = [&](std::string path) {
    CandleFetch out;
    runtime::RunUntilDone([](CoreRef c, std::string p, CandleFetch& o) -> Task<void> {
      o = co_await c->v5PublicInvoke(p);
    }(core, std::move(path), out));
    return out;
  };
  // A count of 0 keeps the fault in place for every request, as the "always" cases rely on; a
  // positive count lets it expire after that many.
  const auto fault = [](const char* mode, int status, int count, std::string body = "") {
    testing::SimFault f;
    f.mode = mode;
    f.status = status;
    f.count = count;
    f.path = "/api/v5/market/candles";
    f.body = std::move(body);
    return f;
  };
  struct Case {
    const char* what;
    std::vector<testing::SimFault> faults;
    const char* inst_id;
    std::size_t rows;    // rows of a fetch that succeeds
    const char* err;     // "" : the fetch succeeds; else the start of its error
    bool envelope;       // a failed fetch still gives the last answer's envelope
    std::int64_t tries;  // requests the exchange saw
  };
  const std::string unavailable =
      R"({"code":"50001","msg":"Service temporarily unavailable","data":[]})";
  // For a fetch that recovers, tries is the number of faults plus one: busy twice gives 3. Lasting
  // faults use up kFetchTries, while an unknown instrument or a wrong shape stops at 1.
  const Case cases[] = {
      {"rows", {}, "BTC-USDT", 3, "", false, 1},
      {"HTTP 500 once, then rows", {fault("status", 500, 1)}, "BTC-USDT", 3, "", false, 2},
      {"code 50001 with HTTP 200 once, then rows",
       {fault("body", 200, 1, unavailable)},
       "BTC-USDT",
       3,
       "",
       false,
       2},
      {"busy twice, then rows", {fault("status", 429, 2)}, "BTC-USDT", 3, "", false, 3},
      {"no answer once, then rows", {fault("refuse", 0, 1)}, "BTC-USDT", 3, "", false, 2},
      {"a body cut short once, then rows", {fault("truncate", 0, 1)}, "BTC-USDT", 3, "", false, 2},
      {"always busy",
       {fault("status", 429, 0)},
       "BTC-USDT",
       0,
       "exchange busy after 5 tries: HTTP 429, code 50011: Too Many Requests",
       false,
       exchange::kFetchTries},
      {"always HTTP 500",
       {fault("status", 500, 0)},
       "BTC-USDT",
       0,
       "HTTP 500, code 50026: System error",
       true,
       exchange::kFetchTries},
      {"an unknown instrument", {}, "NOPE-USDT", 0, "HTTP 200, code 51001", true, 1},
      {"rows of the wrong shape", {fault("wrong_shape", 0, 0)}, "BTC-USDT", 0, "", false, 1},
  };
  CapturedOutput out;
  for (const Case& c : cases) {
    // Clears the faults along with the request count; a lasting HTTP 500 left behind would spoil
    // the unknown instrument case.
    sim_.Reset();
    for (const testing::SimFault& f : c.faults) sim_.AddFault(f);
    const CandleFetch got =
        fetch(std::string("/api/v5/market/candles?instId=") + c.inst_id + "&bar=15m&limit=3");
    EXPECT_EQ(sim_.Stats().requests, c.tries) << c.what;
    // Its empty err would otherwise read as success, so this case is picked out by its text;
    // changing that text means changing it here too.
    if (std::string(c.what) == "rows of the wrong shape") {
      // An answer that is whole but not an envelope of rows is refused at once.
      EXPECT_TRUE(got.err) << c.what;
      EXPECT_FALSE(got.data) << c.what;
      continue;
    }
    if (*c.err == '\0') {
      ASSERT_FALSE(got.err) << c.what << ": " << got.err->message;
      ASSERT_TRUE(got.data) << c.what;
      EXPECT_EQ(got.data->Data.size(), c.rows) << c.what;
      continue;
    }
    ASSERT_TRUE(got.err) << c.what;
    // Only the start is compared, which leaves the exchange's own wording after the code free to
    // vary.
    EXPECT_EQ(got.err->message.rfind(c.err, 0), 0u) << c.what << ": " << got.err->message;
    EXPECT_EQ(static_cast<bool>(got.data), c.envelope) << c.what;
    EXPECT_TRUE(got.RefusedByExchange()) << c.what;
  }
  EXPECT_EQ(out.Text(), "");  // the unsigned fetch prints nothing itself
}

}  // namespace
}  // namespace dravo
