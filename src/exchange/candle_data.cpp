// Decoding of candle answers.
#include "exchange/candle_data.h"

#include <cmath>

#include "exchange/envelope_reading.h"
#include "exchange/value_text.h"
#include "json/read.h"

namespace dravo::exchange {

namespace {

constexpr std::string_view kRecord = "CandleData";

RowValue ToRowValue(const json::Document& v) {
  switch (v.kind()) {
    case json::Kind::kBool:
      return v.Bool();
    case json::Kind::kNumber:
      return NumberValue(v);
    case json::Kind::kString:
      return v.String();
    case json::Kind::kArray:
    case json::Kind::kObject:
      return v;
    case json::Kind::kAbsent:
    case json::Kind::kNull:
      break;
  }
  return std::monostate{};
}

}  // namespace

Err DecodeCandleData(std::string_view body, CandleData& out) {
  out = {};
  json::Document doc;
  if (Err err = ParseEnvelopeObject(body, "exchange.CandleData", doc)) return err;
  if (Err err = ReadCodeAndMsg(doc, kRecord, out.Code, out.Msg)) return err;
  json::Document data = json::FindField(doc, "data");
  if (data.IsAbsent() || data.IsNull()) return std::nullopt;
  if (!data.IsArray())
    return MakeErr(json::FieldKindError(data, kRecord, "data", "[][]interface {}"));
  for (const json::Document& row : data.Items()) {
    CandleRow& values = out.Data.emplace_back();
    if (row.IsNull()) continue;
    if (!row.IsArray())
      return MakeErr(json::FieldKindError(row, kRecord, "data", "[]interface {}"));
    for (const json::Document& v : row.Items()) {
      // A number beyond the range of a double has no value a row can hold, nor one that
      // could be stored or published again as JSON: such an answer does not decode.
      if (v.IsNumber() && !std::isfinite(NumberValue(v))) {
        return MakeErr("json: cannot unmarshal number " + std::string(v.NumberText()) +
                       " into Go struct field CandleData.data of type float64");
      }
      values.push_back(ToRowValue(v));
    }
  }
  return std::nullopt;
}

}  // namespace dravo::exchange
