/*
 * Answers candle queries with computed rows; no bars are stored. CandleAnswer checks the
 * parameters, finds the newest bar the query allows and steps back one bar at a time, calling
 * CandleRow for each. Prices come from PriceAt at the two ends of a bar, and hashes of instrument,
 * bar text and start vary the rest, so a repeated query can get the same rows.
 */
#include "sim-exchange/candles.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

namespace dravo::tools::sim {

namespace {

// A decimal integer of at least `min`, else nullopt.
std::optional<std::int64_t> ReadInteger(const std::string& text, std::int64_t min) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be digits: "10x" stops early, and an empty or overflowing number sets
  // `ec`.
  if (ec != std::errc() || end != text.data() + text.size() || value < min) return std::nullopt;
  return value;
}

std::string FormatVolume(double volume) {
  return FormatAmount(volume, volume >= 1000 ? 2 : volume >= 1 ? 4 : 8);
}

}  // namespace

boost::json::array CandleRow(const Instrument& instrument, std::string_view bar_text,
                             const Bar& bar, std::int64_t start, bool forming) {
  // The end is the next bar's start, so this close and the next open ask for the price at the same
  // moment. A forming bar also closes at its planned end, not at the current time.
  std::int64_t end = StepBars(bar, start, 1);
  std::string key = instrument.inst_id + "|" + std::string(bar_text);
  double open = PriceAt(instrument, start);
  double close = PriceAt(instrument, end);
  // Starting from the larger and smaller of open and close keeps the body of the bar inside its
  // range. The last hash argument tells the draws for high, low and volume apart.
  double high = std::max(open, close) * (1 + 0.003 * Unit(Hash(key, start, 1)));
  double low = std::min(open, close) * (1 - 0.003 * Unit(Hash(key, start, 2)));
  double minutes = static_cast<double>(end - start) / 60'000.0;
  double average = (open + close) / 2;
  // About 20,000 quote units traded per minute, more or less.
  double base_volume = 20'000 * minutes * (0.3 + 1.4 * Unit(Hash(key, start, 3))) / average;
  bool spot = instrument.inst_type == "SPOT";
  // With a base volume of 5 at an average of 100, spot gives vol 5 and volCcy 500, a derivative
  // vol 500 and volCcy 5; volCcyQuote is 500 for both.
  double vol = spot ? base_volume : base_volume * 100;  // derivatives count 0.01 contracts
  double vol_ccy = spot ? base_volume * average : base_volume;
  double vol_ccy_quote = base_volume * average;
  return boost::json::array{
      std::to_string(start), FormatPrice(open),           FormatPrice(high),
      FormatPrice(low),      FormatPrice(close),          FormatVolume(vol),
      FormatVolume(vol_ccy), FormatVolume(vol_ccy_quote), forming ? "0" : "1"};
}

std::variant<boost::json::array, ApiError> CandleAnswer(const Target& target, std::int64_t now_ms) {
  auto inst_id = target.Param("instId");
  if (!inst_id) return ParamEmpty("instId");
  std::string bar_text = target.Param("bar").value_or("1m");
  auto bar = ParseBar(bar_text);
  if (!bar) return ParamError("bar");
  std::int64_t limit = kDefaultCandleLimit;
  if (auto text = target.Param("limit")) {
    auto value = ReadInteger(*text, 1);
    if (!value) return ParamError("limit");
    limit = std::min(*value, kMaxCandleLimit);  // larger limits are cut to the maximum
  }
  std::optional<std::int64_t> after, before;
  if (auto text = target.Param("after")) {
    after = ReadInteger(*text, 0);
    if (!after) return ParamError("after");
  }
  if (auto text = target.Param("before")) {
    before = ReadInteger(*text, 0);
    if (!before) return ParamError("before");
  }
  auto instrument = FindInstrument(*inst_id);
  if (!instrument) return UnknownInstrument();

  std::int64_t forming = BarStart(*bar, now_ms);
  // Going back 1439 bars from the forming one makes 1440 in all.
  std::int64_t oldest = StepBars(*bar, forming, -(kCandleHistory - 1));
  std::int64_t newest = forming;
  // Taking 1 ms off makes the bound strict: for 1m bars, after=120000 looks up 119999 and starts
  // at the bar of 60000.
  if (after) newest = std::min(newest, BarStart(*bar, *after - 1));  // ts < after
  boost::json::array rows;
  for (std::int64_t ts = newest; static_cast<std::int64_t>(rows.size()) < limit && ts >= oldest;
       ts = StepBars(*bar, ts, -1)) {
    // Times fall from row to row, so no later bar could pass either. Rows are counted from the
    // newest end, so `before` with a small limit does not return the bars next to it.
    if (before && ts <= *before) break;  // ts > before
    rows.push_back(CandleRow(*instrument, bar_text, *bar, ts, ts == forming));
  }
  return rows;
}

}  // namespace dravo::tools::sim
