// Raw candles, row checks and the normalised copy.
#include "candle/candle.h"

#include <utility>

#include "candle/number_text.h"
#include "diag/line.h"
#include "ident/hash.h"

namespace dravo::candle {

// Builds raw candles from exchange rows and reads them into numbers. RawCandle leaves Id empty and
// Normalise only copies it, so an Id from CandleId has to be set before the normalised copy is
// made. ToStruct and ToStructQuietly share Normalise and differ only in whether a failed reading
// is printed.
Candle RawCandle(std::string inst_id, std::string period, Row row, std::string from) {
  Candle c;
  c.InstId = std::move(inst_id);
  c.Period = std::move(period);
  c.Data = std::move(row);
  c.From = std::move(from);
  return c;
}

bool IsWellFormed(const Row& row) {
  // The length check must come first, since the loop indexes up to row[6] without a bounds check.
  // Element 5 is not tested, so a row whose volume is no text still passes.
  if (row.size() < 7) return false;
  for (std::size_t i : {0, 1, 2, 3, 4, 6}) {
    if (!std::holds_alternative<std::string>(row[i])) return false;
  }
  return true;
}

std::string_view ElementText(const Row& row, std::size_t i) {
  if (i >= row.size()) return {};
  // The returned view points into the row's own string, so the row must outlive it unchanged.
  const auto* text = std::get_if<std::string>(&row[i]);
  return text != nullptr ? std::string_view(*text) : std::string_view();
}

int64_t RowTimestamp(const Row& row) {
  // A result of 0 can mean a failed reading or a real "0"; the caller cannot tell them apart.
  const IntReading ts = ParseInt64(ElementText(row, 0));
  return ts.err ? 0 : ts.value;
}

bool Confirmed(const Row& row) { return row.size() > 8 && ElementText(row, 8) == "1"; }

std::string CandleId(const Candle& raw) {
  // The text is hashed unparsed, so "900" and "0900" are different inputs although they are the
  // same number.
  const std::string_view ts = raw.Data ? ElementText(*raw.Data, 0) : std::string_view();
  return ident::HashParts({raw.InstId, raw.Period, ts});
}

namespace {

// The normalised copy; `report` prints the reading error's line.
Normalised Normalise(const Candle& raw, bool report) {
  static const Row kNoRow;
  const Row& row = raw.Data ? *raw.Data : kNoRow;
  Candle c;
  c.Id = raw.Id;
  c.Period = raw.Period;
  c.InstId = raw.InstId;
  c.From = raw.From;

  const IntReading ts = ParseInt64(ElementText(row, 0));
  if (ts.err) {
    if (report) diag::Println("Error parsing timestamp:", *ts.err);
    return {std::nullopt, ts.err};
  }
  c.Timestamp = Instant(std::chrono::milliseconds(ts.value));

  // Readings stop at the first failure, so this order decides which error is reported: with Open
  // and Close both unreadable, only Open's is.
  const std::pair<std::size_t, double Candle::*> prices[] = {
      {1, &Candle::Open},  {2, &Candle::High},   {3, &Candle::Low},
      {4, &Candle::Close}, {6, &Candle::VolCcy},
  };
  for (const auto& [index, field] : prices) {
    const FloatReading v = ParseFloat64(ElementText(row, index));
    if (v.err) {
      if (report) diag::Println("Error parsing string to float64:", *v.err);
      return {std::nullopt, v.err};
    }
    c.*field = v.value;
  }
  c.Confirm = Confirmed(row);
  return {std::move(c), std::nullopt};
}

}  // namespace

Normalised ToStruct(const Candle& raw) { return Normalise(raw, true); }

Normalised ToStructQuietly(const Candle& raw) { return Normalise(raw, false); }

}  // namespace dravo::candle
