// The dynamic document on arbitrary text: parsing in both trailing modes, every getter on
// every value of the tree, look-ups by each member's key, and re-encoding, which must give
// JSON that parses again to the same text.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/document.h"
#include "support/check.h"

namespace {

using dravo::json::Document;
using dravo::json::Kind;

bool IsDecimalInteger(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void CheckInt(const Document& v) {
  const std::string_view number = v.NumberText();
  if (!v.IsNumber()) {
    FUZZ_CHECK(v.Int() == 0);
    FUZZ_CHECK(number.empty());
    return;
  }
  FUZZ_CHECK(!number.empty());
  if (!IsDecimalInteger(number)) {
    FUZZ_CHECK(v.Int() == 0);
    return;
  }
  std::int64_t expected = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), expected);
  if (ec == std::errc::result_out_of_range) {
    expected = number.front() == '-' ? INT64_MIN : INT64_MAX;
  }
  FUZZ_CHECK(v.Int() == expected);
}

void Walk(const Document& v) {
  CheckInt(v);
  FUZZ_CHECK(v.IsString() || v.String().empty());
  FUZZ_CHECK(v.Bool() == false || v.IsBool());
  FUZZ_CHECK(v.IsArray() || v.Items().empty());
  FUZZ_CHECK(v.IsObject() || v.Members().empty());
  FUZZ_CHECK(v.IsObject() || v.Get("a").IsAbsent());
  for (const Document& item : v.Items()) Walk(item);
  for (const Document::Member& m : v.Members()) {
    // Members lists a repeated key once, with the value that Get finds for it.
    FUZZ_CHECK(v.Get(m.key).Json() == m.value.Json());
    Walk(m.value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto trailing : {dravo::json::Trailing::kIgnore, dravo::json::Trailing::kReject}) {
    const dravo::json::ParseResult parsed = dravo::json::Parse(text, trailing);
    if (parsed.err) {
      FUZZ_CHECK(parsed.doc.IsAbsent());
      FUZZ_CHECK(!parsed.err->message.empty());
      continue;
    }
    FUZZ_CHECK(!parsed.doc.IsAbsent());
    Walk(parsed.doc);
    const std::string once = parsed.doc.Json();
    const dravo::json::ParseResult again = dravo::json::Parse(once, dravo::json::Trailing::kReject);
    FUZZ_CHECK(!again.err);
    FUZZ_CHECK(again.doc.Json() == once);
  }
  return 0;
}
