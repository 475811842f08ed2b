// Parsing of answer envelopes and their common members.
#include "exchange/envelope_reading.h"

#include "json/read.h"

namespace dravo::exchange {

Err ParseEnvelopeObject(std::string_view body, std::string_view type, json::Document& doc) {
  json::ParseResult parsed = json::Parse(body, json::Trailing::kReject);
  if (parsed.err) return parsed.err;
  if (!parsed.doc.IsObject()) return MakeErr(json::ValueKindError(parsed.doc, type));
  // Moved only once the kind is checked, so on an error the caller's `doc` stays as it was.
  doc = std::move(parsed.doc);
  return std::nullopt;
}

Err ReadCodeAndMsg(const json::Document& doc, std::string_view record, std::string& code,
                   std::string& msg) {
  // "code" is read first: when both are of the wrong kind, the error names "code" and "msg" is not
  // read. Neither string is cleared here, so the decoders empty them beforehand.
  for (auto [key, field] : {std::pair{"code", &code}, std::pair{"msg", &msg}}) {
    if (json::ReadString(doc, key, *field) == json::ReadResult::kWrongKind) {
      return MakeErr(json::FieldKindError(json::FindField(doc, key), record, key, "string"));
    }
  }
  return std::nullopt;
}

}  // namespace dravo::exchange
