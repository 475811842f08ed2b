// GET /api/v5/market/candles: parameter checks, the window of bars a query selects
// (newest first, strict after/before, at most the latest 1440 bars) and the synthetic rows.
#pragma once

#include <boost/json/array.hpp>
#include <cstdint>
#include <string_view>
#include <variant>

#include "sim-exchange/bars.h"
#include "sim-exchange/envelope.h"
#include "sim-exchange/market.h"
#include "sim-exchange/query.h"

namespace dravo::tools::sim {

inline constexpr std::int64_t kDefaultCandleLimit = 100;
inline constexpr std::int64_t kMaxCandleLimit = 300;
// The endpoint reaches back over this many bars of each size, the forming one included.
inline constexpr std::int64_t kCandleHistory = 1440;

// The rows the query selects at time `now_ms`, or the error the exchange answers.
std::variant<boost::json::array, ApiError> CandleAnswer(const Target& target, std::int64_t now_ms);

// One row [ts,o,h,l,c,vol,volCcy,volCcyQuote,confirm] of nine strings for the bar starting
// at `start`; the prices depend only on instrument, bar and start, `forming` only sets
// confirm to "0".
boost::json::array CandleRow(const Instrument& instrument, std::string_view bar_text,
                             const Bar& bar, std::int64_t start, bool forming);

}  // namespace dravo::tools::sim
