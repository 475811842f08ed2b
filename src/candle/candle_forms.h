// The written forms of a candle: its JSON form (log records and channel
// messages), the JSON text of its raw row (the stored value) and the record
// form of the "ncd: " diagnostic line.
#pragma once

#include <optional>
#include <string>

#include "candle/candle.h"

namespace dravo::candle {

// {"_id":..,"InstId":..,"Period":..,"Data":[..] or null,"From":..,
//  "Timestamp":"2024-12-11T22:00:00+08:00","Open":..,"High":..,"Low":..,
//  "Close":..,"VolCcy":..,"Confirm":false}. The unset Timestamp is written
// 0001-01-01T00:00:00Z, any other in the process's local zone. Empty when the
// candle cannot be encoded: a price that is infinite or not a number, or a
// Timestamp whose local year lies outside 0..9999.
std::string CandleJson(const Candle& c);

// The content of a candle's log record: its JSON form, or null when there is
// no normalised candle.
std::string LogContent(const std::optional<Candle>& c);

// The row as a JSON array, element for element: ["900","1","2"].
std::string RowJson(const Row& row);

// The row's JSON text, and whether every element could be encoded.
struct RowText {
  std::string json;
  bool ok = false;
};
RowText RowForm(const Row& row);

// CandleJson of a candle whose row's form is made already (RowForm of its
// Data): the row's text goes in as it is, and the candle cannot be encoded
// when its row could not be. The stored value and the published message
// share it, so the row is written once.
std::string CandleJson(const Candle& c, const RowText& row);

// &{Id InstId Period [row] From 2024-12-11 22:00:00 +0800 CST Open High Low
// Close VolCcy Confirm}, with an absent row as [], or <nil> without a candle.
std::string RecordForm(const std::optional<Candle>& c);
// The same form written at the end of `out`.
void AppendRecordForm(std::string& out, const std::optional<Candle>& c);

}  // namespace dravo::candle
