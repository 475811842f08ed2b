// A candle answer decodes alike whether DecodeCandleData reads it in one pass or
// leaves it to the decoding through the JSON document: the same error, or the same
// code, msg and rows, value for value and kind for kind.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "exchange/candle_data.h"
#include "support/check.h"

namespace {

using dravo::exchange::CandleData;
using dravo::exchange::RowValue;

bool SameValue(const RowValue& a, const RowValue& b) {
  if (a.index() != b.index()) return false;
  if (const auto* x = std::get_if<double>(&a)) {
    // Bit for bit: -0 and 0 are different values here.
    return std::bit_cast<std::uint64_t>(*x) == std::bit_cast<std::uint64_t>(std::get<double>(b));
  }
  if (const auto* x = std::get_if<dravo::json::Document>(&a)) {
    return x->Json() == std::get<dravo::json::Document>(b).Json();
  }
  if (const auto* x = std::get_if<std::string>(&a)) return *x == std::get<std::string>(b);
  if (const auto* x = std::get_if<bool>(&a)) return *x == std::get<bool>(b);
  return true;  // both null
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  CandleData fast, general;
  const dravo::Err fast_err = dravo::exchange::DecodeCandleData(body, fast);
  const dravo::Err general_err = dravo::exchange::DecodeCandleDataFromDocument(body, general);
  FUZZ_CHECK(fast_err.has_value() == general_err.has_value());
  if (fast_err) {
    FUZZ_CHECK(fast_err->message == general_err->message);
    return 0;
  }
  FUZZ_CHECK(fast.Code == general.Code);
  FUZZ_CHECK(fast.Msg == general.Msg);
  FUZZ_CHECK(fast.Data.size() == general.Data.size());
  for (std::size_t i = 0; i < fast.Data.size(); ++i) {
    FUZZ_CHECK(fast.Data[i].size() == general.Data[i].size());
    for (std::size_t j = 0; j < fast.Data[i].size(); ++j) {
      FUZZ_CHECK(SameValue(fast.Data[i][j], general.Data[i][j]));
    }
  }
  return 0;
}
