// What each kind of candle answer means for its request (rows, tried again, refused), what a
// fetch that stayed busy says, the pauses between tries, and the failure counter's labels.
#include <gtest/gtest.h>

#include <optional>

#include "exchange/answer_verdict.h"

namespace dravo::exchange {
namespace {

using namespace std::chrono_literals;

// Each row of the table holds one answer as the client saw it, and the first test runs Judge over
// the rows and then checks which verdicts TriedAgain accepts. The other two tests call
// BusyMessage, RetryPause and FailureCode directly, with no network or waiting.
struct Case {
  const char* what;
  bool answered;
  bool complete;
  long status;
  // An empty optional reaches Judge as a null pointer, unlike a default CandleData, which is a
  // decoded envelope whose code is empty and counts as rows under HTTP 200.
  std::optional<CandleData> data;  // none: the body did not decode
  Verdict verdict;
};

TEST(AnswerVerdict, EveryKindOfAnswer) {
  const CandleData ok{"0", "", {}};
  const auto code = [](const char* c, const char* m) { return CandleData{c, m, {}}; };
  // Neither status nor code decides alone: 50011 under HTTP 200 is busy, yet code 0 under HTTP 400
  // is refused. An undecoded 200 body is passing when cut short but refused when whole, so
  // completeness must be passed too.
  const Case cases[] = {
      {"rows", true, true, 200, ok, Verdict::kData},
      {"an envelope without code", true, true, 200, CandleData{}, Verdict::kData},
      {"no answer at all", false, false, 0, std::nullopt, Verdict::kPassing},
      {"a body cut short", true, false, 200, std::nullopt, Verdict::kPassing},
      {"HTTP 429 page", true, true, 429, std::nullopt, Verdict::kBusy},
      {"50011 with 200", true, true, 200, code("50011", "Too Many Requests"), Verdict::kBusy},
      {"50013 systems busy", true, true, 200, code("50013", "busy"), Verdict::kBusy},
      {"HTTP 500", true, true, 500, code("50026", "System error"), Verdict::kPassing},
      {"HTTP 502 HTML page", true, true, 502, std::nullopt, Verdict::kPassing},
      {"50001 with 200", true, true, 200, code("50001", "Service unavailable"), Verdict::kPassing},
      {"50004 with 200", true, true, 200, code("50004", "timed out"), Verdict::kPassing},
      {"50026 with 200", true, true, 200, code("50026", "System error"), Verdict::kPassing},
      {"51000 bar error", true, true, 400, code("51000", "Parameter bar error"), Verdict::kRefused},
      {"51001 unknown instrument", true, true, 200, code("51001", "Instrument ID does not exist"),
       Verdict::kRefused},
      {"HTTP 404 page", true, true, 404, std::nullopt, Verdict::kRefused},
      {"HTTP 400 with code 0", true, true, 400, ok, Verdict::kRefused},
      {"a whole 200 body that is no envelope", true, true, 200, std::nullopt, Verdict::kRefused},
  };
  for (const Case& c : cases) {
    // The pointer refers into the row itself, so it stays valid for the call.
    EXPECT_EQ(Judge(c.answered, c.complete, c.status, c.data ? &*c.data : nullptr), c.verdict)
        << c.what;
  }
  EXPECT_TRUE(TriedAgain(Verdict::kBusy));
  EXPECT_TRUE(TriedAgain(Verdict::kPassing));
  EXPECT_FALSE(TriedAgain(Verdict::kRefused));
  EXPECT_FALSE(TriedAgain(Verdict::kData));
}

TEST(AnswerVerdict, BusyMessageAndPauses) {
  CandleData limited{"50011", "Too Many Requests", {}};
  EXPECT_EQ(BusyMessage(429, &limited),
            "exchange busy after 5 tries: HTTP 429, code 50011: Too Many Requests");
  // Without an envelope the text ends after the status, with no dangling code part.
  EXPECT_EQ(BusyMessage(429, nullptr), "exchange busy after 5 tries: HTTP 429");
  // The pauses checked fit doubling from 500 ms: after try 4, 500 ms * 2^3 = 4 s.
  EXPECT_EQ(RetryPause(1), 500ms);
  EXPECT_EQ(RetryPause(2), 1s);
  EXPECT_EQ(RetryPause(4), 4s);
}

TEST(AnswerVerdict, FailureCodeLabels) {
  EXPECT_EQ(FailureCode(false, 0, ""), "transport");
  EXPECT_EQ(FailureCode(true, 200, "51001"), "51001");
  EXPECT_EQ(FailureCode(true, 500, "50026"), "50026");
  EXPECT_EQ(FailureCode(true, 502, ""), "http_502");
  // Code 0 reports success, so the status names the failure instead.
  EXPECT_EQ(FailureCode(true, 429, "0"), "http_429");
  // Codes of any other form cannot make series of their own.
  EXPECT_EQ(FailureCode(true, 400, "not-a-code"), "http_400");
  // Digits alone are not enough: seven of them fall back to the status, while the five-digit codes
  // above are kept.
  EXPECT_EQ(FailureCode(true, 400, "1234567"), "http_400");
}

}  // namespace
}  // namespace dravo::exchange
