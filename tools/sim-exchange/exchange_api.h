// The exchange's three endpoints as the substitute serves them, and the reshaping of an
// answer that some faults apply. Pure functions of the request and the time.
#pragma once

#include <boost/json/array.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "sim-exchange/auth.h"
#include "sim-exchange/envelope.h"
#include "sim-exchange/query.h"

namespace dravo::tools::sim {

// What an endpoint answers before any fault: an error, or the payload of a success.
struct Answer {
  std::optional<ApiError> error;
  boost::json::array data;

  unsigned Status() const { return error ? error->http_status : 200; }
  std::string Body() const { return error ? ErrorBody(*error) : SuccessBody(data); }
};

// Routes GET /api/v5/public/time, /api/v5/market/tickers and /api/v5/market/candles;
// `target` is the parsed target, nullopt when it did not parse.
Answer ServeEndpoint(const Request& request, const std::optional<Target>& target,
                     std::int64_t now_ms);

// Every list element becomes an object (candle rows get their field names) and every
// object a list of its values: the "data of the wrong shape" fault.
boost::json::array WrongShape(const boost::json::array& data);
// The elements repeated until the serialised list has at least `bytes` bytes.
boost::json::array Padded(const boost::json::array& data, std::int64_t bytes);

}  // namespace dravo::tools::sim
