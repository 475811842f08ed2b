// GET /api/v5/market/tickers and GET /api/v5/public/time: the payloads of their answers.
#pragma once

#include <boost/json/array.hpp>
#include <cstdint>
#include <string_view>
#include <variant>

#include "sim-exchange/envelope.h"
#include "sim-exchange/market.h"
#include "sim-exchange/query.h"

namespace dravo::tools::sim {

// The tickers for the query's instType at `now_ms`. For SPOT the answer deliberately holds
// every listed instrument, swaps and futures included, so that clients have to filter by
// instType; other types give only their own instruments.
std::variant<boost::json::array, ApiError> TickerAnswer(const Target& target, std::int64_t now_ms);

// One ticker object with the exchange's 16 string fields in its documented order. Prices
// depend on the instrument and the minute of `now_ms`; "ts" is `now_ms` itself.
boost::json::object Ticker(const Instrument& instrument, std::int64_t now_ms);

// [{"ts":"<now_ms>"}]
boost::json::array TimeData(std::int64_t now_ms);

}  // namespace dravo::tools::sim
