/*
 * Picks the endpoint for a parsed target and wraps its result as an Answer holding either data or
 * an error. Two helpers build altered copies of a data array: WrongShape swaps arrays and objects,
 * and Padded repeats the elements up to a wanted size. Neither changes its input.
 */
#include "sim-exchange/exchange_api.h"

#include <algorithm>
#include <array>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <variant>

#include "sim-exchange/candles.h"
#include "sim-exchange/tickers.h"

namespace dravo::tools::sim {

namespace {

// Taken by value so that the rows can be moved out instead of copied.
Answer FromVariant(std::variant<boost::json::array, ApiError> result) {
  Answer answer;
  if (auto* error = std::get_if<ApiError>(&result)) {
    answer.error = *error;
  } else {
    answer.data = std::move(std::get<boost::json::array>(result));
  }
  return answer;
}

}  // namespace

Answer ServeEndpoint(const Request& request, const std::optional<Target>& target,
                     std::int64_t now_ms) {
  if (!target) return Answer{ApiError{400, "400", "Bad Request"}, {}};
  const std::string& path = target->path;
  bool known = path == "/api/v5/public/time" || path == "/api/v5/market/tickers" ||
               path == "/api/v5/market/candles";
  // The path is judged before the method, so a POST to an unknown path gets 404, not 405.
  if (!known) return Answer{NotFound(), {}};
  if (request.method() != boost::beast::http::verb::get) return Answer{MethodNotAllowed(), {}};
  if (path == "/api/v5/public/time") return Answer{std::nullopt, TimeData(now_ms)};
  if (path == "/api/v5/market/tickers") return FromVariant(TickerAnswer(*target, now_ms));
  return FromVariant(CandleAnswer(*target, now_ms));
}

boost::json::array WrongShape(const boost::json::array& data) {
  static const std::array<const char*, 9> kCandleKeys = {
      "ts", "o", "h", "l", "c", "vol", "volCcy", "volCcyQuote", "confirm"};
  boost::json::array out;
  for (const auto& item : data) {
    if (item.is_array()) {
      const auto& row = item.as_array();
      boost::json::object object;
      for (std::size_t i = 0; i < row.size(); ++i) {
        // A row ["1","2"] becomes {"ts":"1","o":"2"}; elements past the ninth take their index as
        // key, starting with "9".
        object[i < kCandleKeys.size() ? kCandleKeys[i] : std::to_string(i)] = row[i];
      }
      out.push_back(std::move(object));
    } else if (item.is_object()) {
      boost::json::array values;
      for (const auto& member : item.as_object()) values.push_back(member.value());
      out.push_back(std::move(values));
    } else {
      out.push_back(item);
    }
  }
  return out;
}

boost::json::array Padded(const boost::json::array& data, std::int64_t bytes) {
  // Repeating nothing never grows, and an empty array is returned whatever size is asked for.
  if (data.empty()) return data;
  // Each copy adds its elements and one comma: size - 2 + 1 bytes.
  auto per_copy = static_cast<std::int64_t>(boost::json::serialize(data).size()) - 1;
  // The total is copies * per_copy + 1 bytes, and the division rounds up to reach `bytes`. For
  // [1,2], 5 bytes long, per_copy is 4; asking for 12 gives (11 + 3) / 4 = 3 copies, 13 bytes. A
  // small or negative size still gives one copy.
  std::int64_t copies = std::max<std::int64_t>(1, (bytes - 1 + per_copy - 1) / per_copy);
  boost::json::array out;
  out.reserve(data.size() * static_cast<std::size_t>(copies));
  for (std::int64_t i = 0; i < copies; ++i) {
    for (const auto& item : data) out.push_back(item);
  }
  return out;
}

}  // namespace dravo::tools::sim
