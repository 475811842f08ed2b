// Answers by which the exchange says "not now" rather than "no": HTTP 429,
// and the codes 50011 (rate limit reached) and 50013 (systems busy). Such an
// answer holds no data; the request is sent again after a pause.
#pragma once

#include <chrono>
#include <string>

#include "exchange/candle_data.h"

namespace dravo::exchange {

// Tries of one candle fetch while the exchange answers busy, and the pause
// before the second try; each later pause is twice the one before.
inline constexpr int kBusyTries = 5;
inline constexpr std::chrono::milliseconds kFirstBusyPause{500};

// `data` is the decoded answer, or null when the body did not decode.
bool IsBusyAnswer(long status, const CandleData* data);

// The error of a fetch that stayed busy through every try: the exchange's
// code and message when it sent them, e.g. "exchange busy after 5 tries: HTTP
// 429, code 50011: Too Many Requests".
std::string BusyMessage(long status, const CandleData* data);

// The pause after the given failed try (1, 2, ...).
std::chrono::milliseconds BusyPause(int failed_try);

}  // namespace dravo::exchange
