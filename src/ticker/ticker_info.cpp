// Decoding, conversion and encoding of the ticker records.
#include "ticker/ticker_info.h"

#include <array>
#include <cmath>
#include <string_view>

#include "ident/hash.h"
#include "json/document.h"
#include "json/read.h"
#include "json/writer.h"
#include "ticker/convert.h"

namespace dravo::ticker {

namespace {

// Turns one ticker's JSON text into a record of texts, that record into typed values, and those
// into the outgoing JSON text. The table of keys and member pointers drives the decoding, so a
// further text field needs a further row there. The steps share no state beyond the records passed
// between them.
struct Field {
  std::string_view key;
  std::string TickerInfoResp::*member;
};

constexpr std::array<Field, 5> kFields = {{
    {"instId", &TickerInfoResp::InstId},
    {"last", &TickerInfoResp::Last},
    {"instType", &TickerInfoResp::InstType},
    {"volCcy24h", &TickerInfoResp::VolCcy24h},
    {"ts", &TickerInfoResp::Ts},
}};

constexpr std::string_view kRecordName = "TickerInfoResp";
constexpr std::string_view kTypeName = "ticker.TickerInfoResp";

double Finite(double v) { return std::isfinite(v) ? v : 0; }

}  // namespace

TickerInfo TickerInfoResp::Convert() const {
  TickerInfo t;
  // Hashes the ts text as received, not the converted number.
  t.Id = ident::HashString(InstId + Ts);
  t.InstId = InstId;
  t.Last = ToFloat64(std::string_view(Last));
  t.InstType = InstType;
  t.VolCcy24h = ToFloat64(std::string_view(VolCcy24h));
  t.Ts = ToInt64(std::string_view(Ts));
  return t;
}

Err UnmarshalTickerInfoResp(std::string_view text, TickerInfoResp& out) {
  // Empties a reused record first, so that nothing of an earlier ticker survives an early error
  // return.
  out = TickerInfoResp{};
  json::ParseResult parsed = json::Parse(text, json::Trailing::kReject);
  if (parsed.err) return parsed.err;
  const json::Document& doc = parsed.doc;
  if (!doc.IsObject()) return MakeErr(json::ValueKindError(doc, kTypeName));
  for (const Field& f : kFields) {
    // Table order decides which key an error names when several are of the wrong kind; the fields
    // before it have been read by then.
    if (json::ReadString(doc, f.key, out.*f.member) == json::ReadResult::kWrongKind) {
      return MakeErr(
          json::FieldKindError(json::FindField(doc, f.key), kRecordName, f.key, "string"));
    }
  }
  return std::nullopt;
}

std::string TickerJson(const TickerInfo& t) {
  json::Writer w;
  w.BeginObject();
  w.Key("_id").String(t.Id);
  w.Key("instId").String(t.InstId);
  w.Key("last").Float(Finite(t.Last));
  w.Key("instType").String(t.InstType);
  w.Key("volCcy24h").Float(Finite(t.VolCcy24h));
  w.Key("ts").Int(t.Ts);
  w.EndObject();
  return w.Take();
}

}  // namespace dravo::ticker
