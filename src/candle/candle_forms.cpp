// JSON, row and record forms of candles.
#include "candle/candle_forms.h"

#include <type_traits>
#include <vector>

#include "diag/line.h"
#include "exchange/value_text.h"
#include "json/writer.h"

namespace dravo::candle {

namespace {

// Turns candles into text: JSON for messages and logs, JSON of the bare row for storage, and a
// positional record for the diagnostic line. CandleJson and RowJson share WriteRow, so a row looks
// the same in both. RecordForm goes its own way through ValueForm and TimeForm, so a change to the
// JSON form does not alter the diagnostic line.
void WriteRow(json::Writer& w, const Row& row) {
  w.BeginArray();
  for (const exchange::RowValue& v : row) {
    std::visit(
        [&w](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            w.Null();
          } else if constexpr (std::is_same_v<T, bool>) {
            w.Bool(x);
          } else if constexpr (std::is_same_v<T, double>) {
            w.Float(x);
          } else if constexpr (std::is_same_v<T, std::string>) {
            w.String(x);
          } else {
            // What remains is a JSON document, which writes itself. A new alternative in the
            // variant needs a WriteTo or a branch of its own, or this does not compile.
            x.WriteTo(w);
          }
        },
        v);
  }
  w.EndArray();
}

// A row value in the operand form of the diagnostic lines.
std::string ValueForm(const exchange::RowValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return std::string(diag::kNil);
        } else if constexpr (std::is_same_v<T, json::Document>) {
          return exchange::ValueText(x);
        } else {
          return diag::Operand(x);
        }
      },
      v);
}

std::string TimeForm(Instant t) {
  if (t == kUnsetTime) return std::string(diag::kZeroTime);
  const int64_t ms = t.time_since_epoch().count();
  int64_t seconds = ms / 1000, millis = ms % 1000;
  // Division truncates toward zero, so a time before the epoch leaves a negative remainder: -1 ms
  // gives 0 s and -1 ms, corrected here to -1 s and 999 ms. The nanoseconds passed on thus stay
  // between 0 and 999,000,000.
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  return diag::FormatUnixTime(seconds, millis * 1'000'000);
}

}  // namespace

std::string CandleJson(const Candle& c) {
  json::Writer w;
  w.BeginObject().Key("_id").String(c.Id).Key("InstId").String(c.InstId);
  w.Key("Period").String(c.Period).Key("Data");
  if (c.Data) {
    WriteRow(w, *c.Data);
  } else {
    w.Null();
  }
  w.Key("From").String(c.From).Key("Timestamp").Time(c.Timestamp);
  w.Key("Open").Float(c.Open).Key("High").Float(c.High).Key("Low").Float(c.Low);
  w.Key("Close").Float(c.Close).Key("VolCcy").Float(c.VolCcy);
  w.Key("Confirm").Bool(c.Confirm).EndObject();
  // Checked once after the whole object, so a value that cannot be encoded yields the empty text,
  // not half an object.
  return w.ok() ? w.Take() : std::string();
}

std::string LogContent(const std::optional<Candle>& c) { return c ? CandleJson(*c) : "null"; }

std::string RowJson(const Row& row) {
  json::Writer w;
  WriteRow(w, row);
  return w.Take();
}

std::string RecordForm(const std::optional<Candle>& c) {
  if (!c) return std::string(diag::kNil);
  std::vector<std::string> items;
  if (c->Data) {
    for (const exchange::RowValue& v : *c->Data) items.push_back(ValueForm(v));
  }
  // The entries carry no names and follow the field order of Candle, so a new or moved field must
  // keep its place here too.
  return diag::FormatRecordRef({
      c->Id,
      c->InstId,
      c->Period,
      diag::FormatList(items),
      c->From,
      TimeForm(c->Timestamp),
      diag::Operand(c->Open),
      diag::Operand(c->High),
      diag::Operand(c->Low),
      diag::Operand(c->Close),
      diag::Operand(c->VolCcy),
      diag::Operand(c->Confirm),
  });
}

}  // namespace dravo::candle
