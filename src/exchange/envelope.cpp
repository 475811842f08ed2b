// Decoding and the record form of the answer envelope.
#include "exchange/envelope.h"

#include "diag/line.h"
#include "exchange/envelope_reading.h"
#include "json/read.h"

namespace dravo::exchange {

namespace {

constexpr std::string_view kRecord = "Okexv5APIResponse";

}  // namespace

Err DecodeV5Response(std::string_view body, Okexv5APIResponse& out) {
  // Cleared first, as a missing or null "data" returns early and would otherwise leave the items
  // of an earlier answer.
  out = {};
  json::Document doc;
  if (Err err = ParseEnvelopeObject(body, "exchange.Okexv5APIResponse", doc)) return err;
  if (Err err = ReadCodeAndMsg(doc, kRecord, out.Code, out.Msg)) return err;
  json::Document data = json::FindField(doc, "data");
  if (data.IsAbsent() || data.IsNull()) return std::nullopt;
  if (!data.IsArray()) {
    return MakeErr(json::FieldKindError(data, kRecord, "data", "[]map[string]interface {}"));
  }
  for (const json::Document& item : data.Items()) {
    // The map is added before the item's kind is checked, so a null item keeps its place in the
    // list and a failure leaves the items read so far in `out`.
    JsonMap& map = out.Data.emplace_back();
    if (item.IsNull()) continue;  // an absent object: an empty map
    if (!item.IsObject()) {
      return MakeErr(json::FieldKindError(item, kRecord, "data", "map[string]interface {}"));
    }
    for (const auto& member : item.Members()) map[member.key] = member.value;
  }
  return std::nullopt;
}

// An empty Msg still counts as a field, so code 0 with no message has two spaces between the 0 and
// the list of maps.
std::string RecordForm(const Okexv5APIResponse& response) {
  std::vector<std::string> maps;
  for (const JsonMap& map : response.Data) maps.push_back(MapText(map));
  return diag::FormatRecord({response.Code, response.Msg, diag::FormatList(maps)});
}

}  // namespace dravo::exchange
