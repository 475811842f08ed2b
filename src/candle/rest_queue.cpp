// The request record's JSON form, its lenient reading, the instrument fix-up
// and the candle query.
#include "candle/rest_queue.h"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "diag/line.h"
#include "json/document.h"
#include "json/read.h"
#include "json/writer.h"

namespace dravo::candle {

namespace {

// Letters, digits and - . _ ~ stay; every other byte becomes %XX.
std::string QueryValue(std::string_view text) {
  return boost::urls::encode(text, boost::urls::unreserved_chars);
}

}  // namespace

// ReadRestQueue looks these keys up by name and leaves a field at zero when its key is missing, so
// a key renamed here alone would lose its value without an error. Duration travels as a whole
// count of nanoseconds.
std::string RestQueueJson(const RestQueue& q) {
  json::Writer w;
  w.BeginObject()
      .Key("InstId")
      .String(q.InstId)
      .Key("Bar")
      .String(q.Bar)
      .Key("After")
      .Int(q.After)
      .Key("Before")
      .Int(q.Before)
      .Key("Limit")
      .String(q.Limit)
      .Key("Duration")
      .Int(q.Duration.count())
      .Key("WithWs")
      .Bool(q.WithWs)
      .EndObject();
  return w.Take();
}

RestQueue ReadRestQueue(std::string_view text) {
  RestQueue q;
  const json::ParseResult parsed = json::Parse(text, json::Trailing::kReject);
  // Nothing has been read into q yet, so a text that does not parse, or has more after its JSON
  // value, gives the all-default request.
  if (parsed.err) return q;
  const json::Document& doc = parsed.doc;
  // Stays 0 unless the key yields an integer, so the conversion below is valid either way.
  int64_t duration = 0;
  json::ReadString(doc, "InstId", q.InstId);
  json::ReadString(doc, "Bar", q.Bar);
  json::ReadInt64(doc, "After", q.After);
  json::ReadInt64(doc, "Before", q.Before);
  json::ReadString(doc, "Limit", q.Limit);
  json::ReadInt64(doc, "Duration", duration);
  json::ReadBool(doc, "WithWs", q.WithWs);
  q.Duration = std::chrono::nanoseconds(duration);
  return q;
}

std::optional<std::string> AcceptedInstId(std::string_view inst_id) {
  const size_t first_bar = inst_id.find('|');
  // Without a bar, find gives npos and this is the whole text: a bare "USDT" is dropped too, while
  // "USDT-BTC" passes.
  const std::string_view first = inst_id.substr(0, first_bar);
  if (first == "USDT") return std::nullopt;
  if (first_bar != std::string_view::npos) {
    std::string_view second = inst_id.substr(first_bar + 1);
    // Cuts off any third part: "BTC|position|x" still gives "BTC-USDT".
    second = second.substr(0, second.find('|'));
    if (second == "position") return std::string(first) + "-USDT";
  }
  return std::string(inst_id);
}

std::string CandlesPathAndQuery(const RestQueue& q) {
  std::string out =
      "/api/v5/market/candles?instId=" + QueryValue(q.InstId) + "&bar=" + QueryValue(q.Bar);
  if (!q.Limit.empty()) out += "&limit=" + QueryValue(q.Limit);
  // Zero and negative times are left out; the digits of the others need no encoding.
  if (q.After > 0) out += "&after=" + std::to_string(q.After);
  if (q.Before > 0) out += "&before=" + std::to_string(q.Before);
  return out;
}

void Show(const RestQueue& q) { diag::Println("restQueue:", q.InstId, q.Bar, q.Limit); }

}  // namespace dravo::candle
