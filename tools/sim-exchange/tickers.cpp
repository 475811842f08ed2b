/*
 * Computes market answers from the instrument and the clock, keeping no state between calls.
 * TickerAnswer validates instType, then has Ticker build an object per selected instrument from
 * prices and hashes taken at rounded times, so within one minute only "ts" changes.
 */
#include "sim-exchange/tickers.h"

#include <algorithm>
#include <array>
#include <boost/json/object.hpp>
#include <string>

namespace dravo::tools::sim {

namespace {

constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kDay = 86'400'000;

// The second modulo keeps the remainder non-negative, so negative times also round down: with a
// unit of 60000, 90000 gives 60000 and -1 gives -60000.
std::int64_t Floor(std::int64_t t, std::int64_t unit) { return t - ((t % unit) + unit) % unit; }

// Decimals grow as the size shrinks: a notional of 500 is 250 at price 2 (2 decimals) but 0.01 at
// price 50000 (8 decimals). Different salts keep last, ask and bid sizes independent.
std::string Size(const Instrument& instrument, std::int64_t bucket, int salt, double price) {
  double notional = 50 + 5000 * Unit(Hash(instrument.inst_id, bucket, salt));
  double size = notional / price;
  return FormatAmount(size, size >= 100 ? 2 : size >= 1 ? 4 : 8);
}

}  // namespace

boost::json::object Ticker(const Instrument& instrument, std::int64_t now_ms) {
  std::int64_t minute = Floor(now_ms, kMinute);
  double last = PriceAt(instrument, minute);
  double open = PriceAt(instrument, minute - kDay);
  double high = std::max(last, open), low = std::min(last, open);
  // Takes 48 half-hourly samples; starting from last and open keeps both within the reported
  // range.
  for (std::int64_t t = minute - kDay; t < minute; t += 30 * kMinute) {
    double p = PriceAt(instrument, t);
    high = std::max(high, p);
    low = std::min(low, p);
  }
  std::int64_t day = Floor(now_ms, kDay);
  double vol24h = 2e7 * (0.3 + 1.4 * Unit(Hash(instrument.inst_id, minute, 7))) / last;
  boost::json::object t;
  t["instType"] = instrument.inst_type;
  t["instId"] = instrument.inst_id;
  t["last"] = FormatPrice(last);
  t["lastSz"] = Size(instrument, minute, 1, last);
  t["askPx"] = FormatPrice(last * 1.0001);
  t["askSz"] = Size(instrument, minute, 2, last);
  t["bidPx"] = FormatPrice(last * 0.9999);
  t["bidSz"] = Size(instrument, minute, 3, last);
  t["open24h"] = FormatPrice(open);
  t["high24h"] = FormatPrice(high);
  t["low24h"] = FormatPrice(low);
  t["volCcy24h"] = FormatAmount(vol24h * last, 2);  // spot: in the quote currency
  t["vol24h"] = FormatAmount(vol24h, vol24h >= 100 ? 2 : 6);
  t["ts"] = std::to_string(now_ms);
  t["sodUtc0"] = FormatPrice(PriceAt(instrument, day));
  // Shifting by 8 hours before flooring and back afterwards finds midnight at UTC+8: 20:00 UTC
  // becomes 04:00 next day, floors to 00:00, and returns as 16:00 UTC.
  t["sodUtc8"] =
      FormatPrice(PriceAt(instrument, Floor(now_ms + 8 * 3'600'000, kDay) - 8 * 3'600'000));
  return t;
}

std::variant<boost::json::array, ApiError> TickerAnswer(const Target& target, std::int64_t now_ms) {
  auto inst_type = target.Param("instType");
  if (!inst_type) return ParamEmpty("instType");
  static const std::array<std::string_view, 4> kTypes = {"SPOT", "SWAP", "FUTURES", "OPTION"};
  // The match is exact, so "spot" is rejected; an accepted type without instruments yields an
  // empty array.
  if (std::find(kTypes.begin(), kTypes.end(), *inst_type) == kTypes.end()) {
    return ParamError("instType");
  }
  boost::json::array data;
  for (const auto& instrument : Instruments()) {
    if (*inst_type == "SPOT" || instrument.inst_type == *inst_type) {
      data.push_back(Ticker(instrument, now_ms));
    }
  }
  return data;
}

boost::json::array TimeData(std::int64_t now_ms) {
  return boost::json::array{boost::json::object{{"ts", std::to_string(now_ms)}}};
}

}  // namespace dravo::tools::sim
