// What a candle answer means for its request: rows to hand on, a failure
// that may pass (tried again after a growing pause), or a refusal that will
// not (the request ends as failed at once). Kept apart from the I/O so that
// every case can be tested without a network.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "exchange/candle_data.h"

namespace dravo::exchange {

// Tries of one candle fetch while its failures may pass, and the pause
// before the second try; each later pause is twice the one before.
inline constexpr int kFetchTries = 5;
inline constexpr std::chrono::milliseconds kFirstRetryPause{500};

enum class Verdict {
  kData,     // an envelope with code 0 (or none): its rows are the answer
  kBusy,     // HTTP 429, code 50011 or 50013: "not now"
  kPassing,  // no answer, a transfer cut short, HTTP 5xx, code 50001/50004/50026
  kRefused,  // another 4xx, another non-zero code, or a whole 2xx body that is no envelope
};

// `answered`: a final head arrived; `complete`: the body was read to its
// end; `data` is the decoded envelope, or null when the body did not decode.
Verdict Judge(bool answered, bool complete, long status, const CandleData* data);

inline bool TriedAgain(Verdict v) { return v == Verdict::kBusy || v == Verdict::kPassing; }

// The error of a fetch that stayed busy through every try: the exchange's
// code and message when it sent them, e.g. "exchange busy after 5 tries: HTTP
// 429, code 50011: Too Many Requests".
std::string BusyMessage(long status, const CandleData* data);

// The pause after the given failed try (1, 2, ...).
std::chrono::milliseconds RetryPause(int failed_try);

// The label of a failed exchange call for the failure counter: the
// exchange's code (digits only, at most 6), "http_<status>" when the answer
// carried none, "transport" when no answer came.
std::string FailureCode(bool answered, long status, std::string_view code);

}  // namespace dravo::exchange
