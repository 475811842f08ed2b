// JSON, row and record forms of candles.
#include "candle/candle_forms.h"

#include <type_traits>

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

// A row value in the operand form of the diagnostic lines, appended to `out`.
void AppendValueForm(std::string& out, const exchange::RowValue& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += diag::kNil;
        } else if constexpr (std::is_same_v<T, json::Document>) {
          out += exchange::ValueText(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += x;
        } else if constexpr (std::is_same_v<T, double>) {
          diag::AppendFloat(out, x);
        } else {
          out += diag::Operand(x);
        }
      },
      v);
}

void AppendTimeForm(std::string& out, Instant t) {
  if (t == kUnsetTime) {
    out += diag::kZeroTime;
    return;
  }
  const int64_t ms = t.time_since_epoch().count();
  int64_t seconds = ms / 1000, millis = ms % 1000;
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  diag::AppendUnixTime(out, seconds, millis * 1'000'000);
}

// The candle's keys, checked when the program is built. Constants rather than
// literals in the template below: clang 14 does not evaluate a consteval
// literal inside a template, and leaves a call to it for the linker.
using namespace json::literals;
constexpr json::KnownKey kIdKey = "_id"_key;
constexpr json::KnownKey kInstIdKey = "InstId"_key;
constexpr json::KnownKey kPeriodKey = "Period"_key;
constexpr json::KnownKey kDataKey = "Data"_key;
constexpr json::KnownKey kFromKey = "From"_key;
constexpr json::KnownKey kTimestampKey = "Timestamp"_key;
constexpr json::KnownKey kOpenKey = "Open"_key;
constexpr json::KnownKey kHighKey = "High"_key;
constexpr json::KnownKey kLowKey = "Low"_key;
constexpr json::KnownKey kCloseKey = "Close"_key;
constexpr json::KnownKey kVolCcyKey = "VolCcy"_key;
constexpr json::KnownKey kConfirmKey = "Confirm"_key;

// The JSON form with the Data member written by `data`, given the writer.
template <class WriteData>
std::string CandleJsonWith(const Candle& c, const WriteData& data) {
  json::Writer w;
  w.BeginObject().Key(kIdKey).String(c.Id).Key(kInstIdKey).String(c.InstId);
  w.Key(kPeriodKey).String(c.Period).Key(kDataKey);
  if (c.Data) {
    data(w);
  } else {
    w.Null();
  }
  w.Key(kFromKey).String(c.From).Key(kTimestampKey).Time(c.Timestamp);
  w.Key(kOpenKey).Float(c.Open).Key(kHighKey).Float(c.High).Key(kLowKey).Float(c.Low);
  w.Key(kCloseKey).Float(c.Close).Key(kVolCcyKey).Float(c.VolCcy);
  w.Key(kConfirmKey).Bool(c.Confirm).EndObject();
  return w.ok() ? w.Take() : std::string();
}

}  // namespace

std::string CandleJson(const Candle& c) {
  return CandleJsonWith(c, [&c](json::Writer& w) { WriteRow(w, *c.Data); });
}

std::string CandleJson(const Candle& c, const RowText& row) {
  if (c.Data && !row.ok) return std::string();
  return CandleJsonWith(c, [&row](json::Writer& w) { w.Raw(row.json); });
}

std::string LogContent(const std::optional<Candle>& c) { return c ? CandleJson(*c) : "null"; }

std::string RowJson(const Row& row) { return RowForm(row).json; }

RowText RowForm(const Row& row) {
  json::Writer w;
  WriteRow(w, row);
  const bool ok = w.ok();
  return {w.Take(), ok};
}

// Written field by field at the end of one text: this is printed for every
// candle, and a text per field would cost an allocation each.
void AppendRecordForm(std::string& out, const std::optional<Candle>& c) {
  if (!c) {
    out += diag::kNil;
    return;
  }
  out += "&{";
  out += c->Id;
  out += ' ';
  out += c->InstId;
  out += ' ';
  out += c->Period;
  out += " [";
  if (c->Data) {
    bool first = true;
    for (const exchange::RowValue& v : *c->Data) {
      if (!first) out += ' ';
      first = false;
      AppendValueForm(out, v);
    }
  }
  out += "] ";
  out += c->From;
  out += ' ';
  AppendTimeForm(out, c->Timestamp);
  for (double v : {c->Open, c->High, c->Low, c->Close, c->VolCcy}) {
    out += ' ';
    diag::AppendFloat(out, v);
  }
  out += c->Confirm ? " true}" : " false}";
}

std::string RecordForm(const std::optional<Candle>& c) {
  std::string out;
  out.reserve(256);
  AppendRecordForm(out, c);
  return out;
}

}  // namespace dravo::candle
