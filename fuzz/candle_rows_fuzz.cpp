// A candle answer as the consumer handles it: the envelope decoded, and every well-formed
// row made into a raw candle with its identifier, normalised for the log record, and read
// for storage (timestamp, key, marker, index, lifetime, price, row JSON) and publication.
// The input is "<queue item>\n<body>": the instrument and bar are read from the first line
// as the consumer reads them (without a newline: BTC-USDT and 15m). Whatever the row holds, every
// text this system writes from it must be valid JSON of the expected shape, and the Redis names
// must be the ones the bar, instrument and timestamp make.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "candle/bar_minutes.h"
#include "candle/candle.h"
#include "candle/candle_forms.h"
#include "candle/candle_keys.h"
#include "candle/candle_store.h"
#include "candle/rest_queue.h"
#include "exchange/candle_data.h"
#include "json/document.h"
#include "support/check.h"

namespace {

using dravo::json::Document;
namespace candle = dravo::candle;

Document ParseJson(const std::string& text) {
  const dravo::json::ParseResult parsed = dravo::json::Parse(text, dravo::json::Trailing::kReject);
  FUZZ_CHECK(!parsed.err);
  return parsed.doc;
}

// The JSON form: twelve members in order, Data null exactly when the candle has no row.
void CheckCandleJson(const std::string& text, const candle::Candle& c) {
  const Document doc = ParseJson(text);
  const std::string_view keys[] = {"_id",  "InstId", "Period", "Data",  "From",   "Timestamp",
                                   "Open", "High",   "Low",    "Close", "VolCcy", "Confirm"};
  const std::vector<Document::Member>& members = doc.Members();
  FUZZ_CHECK(members.size() == 12);
  for (std::size_t i = 0; i < 12; ++i) FUZZ_CHECK(members[i].key == keys[i]);
  FUZZ_CHECK(members[0].value.String() == c.Id);
  FUZZ_CHECK(members[1].value.String() == c.InstId);
  FUZZ_CHECK(members[2].value.String() == c.Period);
  FUZZ_CHECK(c.Data ? members[3].value.Items().size() == c.Data->size()
                    : members[3].value.IsNull());
}

void HandleRow(const std::string& inst_id, const std::string& bar, const candle::Row& row) {
  if (!candle::IsWellFormed(row)) return;
  candle::Candle raw = candle::RawCandle(inst_id, bar, row, candle::kFromRest);
  raw.Id = candle::CandleId(raw);
  FUZZ_CHECK(raw.Id.size() == 23);

  // The log record.
  const candle::Normalised normalised = candle::ToStruct(raw);
  FUZZ_CHECK(normalised.candle.has_value() != normalised.err.has_value());
  (void)candle::RecordForm(normalised.candle);
  const std::string content = candle::LogContent(normalised.candle);
  if (!normalised.candle) {
    FUZZ_CHECK(content == "null");
  } else if (!content.empty()) {
    CheckCandleJson(content, *normalised.candle);
  }

  // What SetToKey reads and writes.
  const int64_t ts = candle::RowTimestamp(row);
  const std::string key = candle::CandleKey(bar, inst_id, ts);
  FUZZ_CHECK(key == "candle" + bar + "|" + inst_id + "|ts:" + std::to_string(ts));
  FUZZ_CHECK(candle::MarkerName(key) == key + "|refer");
  const std::string index = candle::IndexName(key);
  FUZZ_CHECK(index == "candle" + bar + "|" + inst_id + "|sortedSet");
  FUZZ_CHECK(candle::CandleLifetimeMinutes(candle::PeriodToMinutes(bar)) >= 0);
  (void)candle::ReadPrice(candle::ElementText(row, 5), candle::ElementText(row, 6));
  const Document stored = ParseJson(candle::RowJson(row));
  FUZZ_CHECK(stored.Items().size() == row.size());

  // The channel message: the raw candle with its row.
  CheckCandleJson(candle::CandleJson(raw), raw);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string inst_id = "BTC-USDT", bar = "15m";
  if (const std::size_t nl = input.find('\n'); nl != std::string_view::npos) {
    const candle::RestQueue q = candle::ReadRestQueue(input.substr(0, nl));
    const auto accepted = candle::AcceptedInstId(q.InstId);
    if (!accepted) return 0;
    inst_id = *accepted;
    bar = q.Bar;
    input.remove_prefix(nl + 1);
  }
  dravo::exchange::CandleData answer;
  if (dravo::exchange::DecodeCandleData(input, answer)) return 0;
  for (const candle::Row& row : answer.Data) HandleRow(inst_id, bar, row);
  return 0;
}
