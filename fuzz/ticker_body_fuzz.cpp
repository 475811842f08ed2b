// The tickers answer as the snapshot reads it: the body parsed, each item of "data"
// re-encoded and read into a TickerInfoResp, converted, filtered and written as the ticker
// JSON text that is logged and published. Whatever the body, each written ticker must be
// one JSON object with the six members in order, carrying the instrument it was read with.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/document.h"
#include "json/writer.h"
#include "support/check.h"
#include "ticker/convert.h"
#include "ticker/snapshot.h"
#include "ticker/ticker_info.h"

namespace {

using dravo::json::Document;

void CheckTickerJson(const std::string& text, const dravo::ticker::TickerInfo& t) {
  const dravo::json::ParseResult parsed = dravo::json::Parse(text, dravo::json::Trailing::kReject);
  FUZZ_CHECK(!parsed.err);
  const std::vector<Document::Member>& members = parsed.doc.Members();
  const std::string_view keys[] = {"_id", "instId", "last", "instType", "volCcy24h", "ts"};
  FUZZ_CHECK(members.size() == 6);
  for (std::size_t i = 0; i < 6; ++i) FUZZ_CHECK(members[i].key == keys[i]);
  FUZZ_CHECK(members[0].value.String() == t.Id && t.Id.size() == 23);
  FUZZ_CHECK(members[1].value.String() == t.InstId);
  FUZZ_CHECK(members[2].value.IsNumber() && members[4].value.IsNumber());
  FUZZ_CHECK(members[3].value.String() == t.InstType);
  FUZZ_CHECK(members[5].value.Int() == t.Ts);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const dravo::json::ParseResult parsed = dravo::json::Parse(body);
  if (parsed.err) return 0;
  for (const Document& item : parsed.doc.Get("data").Items()) {
    dravo::json::Writer encoded;
    item.WriteTo(encoded);
    if (!encoded.ok()) return 0;
    dravo::ticker::TickerInfoResp resp;
    if (dravo::ticker::UnmarshalTickerInfoResp(encoded.text(), resp)) return 0;
    const dravo::ticker::TickerInfo ticker = resp.Convert();
    FUZZ_CHECK(std::isfinite(ticker.Last) && std::isfinite(ticker.VolCcy24h));
    if (!dravo::ticker::IsUsdtSpot(ticker.InstId, ticker.InstType)) continue;
    CheckTickerJson(dravo::ticker::TickerJson(ticker), ticker);
  }
  return 0;
}
