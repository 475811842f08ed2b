// Candle: one bar of prices of one instrument. A raw candle carries one row
// of the exchange's candle answer as it was decoded; its normalised copy
// (ToStruct) holds the row's texts read into a point in time and numbers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "diag/error.h"
#include "exchange/candle_data.h"
#include "json/time_form.h"

namespace dravo::candle {

// One row: [ts, open, high, low, close, vol, volCcy, volCcyQuote, confirm].
using Row = exchange::CandleRow;

// Milliseconds since the epoch: every 64-bit timestamp of a row is a point
// that can be held, far past the range of nanosecond clocks.
using Instant = std::chrono::sys_time<std::chrono::milliseconds>;
// The time of a candle whose Timestamp was never set.
inline constexpr Instant kUnsetTime{json::kZeroTime};

// The source of rows fetched from the exchange's REST candle endpoint.
inline constexpr const char* kFromRest = "rest";

struct Candle {
  std::string Id;                  // "_id": HashString of InstId + Period + the ts text
  std::string InstId;              // such as BTC-USDT
  std::string Period;              // the bar, such as 15m
  std::optional<Row> Data;         // the raw row; absent in the normalised copy
  std::string From;                // the source of the row
  Instant Timestamp = kUnsetTime;  // start of the bar
  double Open = 0;
  double High = 0;
  double Low = 0;
  double Close = 0;
  double VolCcy = 0;     // volume in currency
  bool Confirm = false;  // the bar is complete
};

// A raw candle: the row and its origin, everything else at zero.
Candle RawCandle(std::string inst_id, std::string period, Row row, std::string from);

// At least seven elements, of which 0, 1, 2, 3, 4 and 6 are texts.
bool IsWellFormed(const Row& row);

// Element i when it is a text; the empty text when it is another value or
// the row is shorter.
std::string_view ElementText(const Row& row, std::size_t i);

// Element 0 read as an integer; 0 when it does not read.
int64_t RowTimestamp(const Row& row);

// Whether the row says its bar is complete: its ninth element, the
// exchange's own completion flag, is the text "1".
bool Confirmed(const Row& row);

// The identifier of a raw candle: HashString of InstId + Period + element 0
// exactly as received.
std::string CandleId(const Candle& raw);

struct Normalised {
  std::optional<Candle> candle;  // absent when a text did not read
  Err err;
};

// The normalised copy of a raw candle: Id, InstId, Period and From copied,
// Data left absent, Timestamp, Open, High, Low, Close, VolCcy and Confirm read
// from the row. The first text that does not read prints
// "Error parsing timestamp:" or "Error parsing string to float64:" with the
// reading error, and gives no candle and that error.
Normalised ToStruct(const Candle& raw);
// The same without printing anything, for a candle whose line has been
// printed already.
Normalised ToStructQuietly(const Candle& raw);

}  // namespace dravo::candle
