// Reading records by key: which member feeds a field, kind checks, and the
// type error wording.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "json/read.h"

namespace dravo::json {
namespace {

// Reads single fields out of parsed objects into typed variables and checks two things each time:
// the ReadResult and the value left behind. Doc supplies the objects and rejects trailing text, so
// a slip in a test literal is reported. The readers share one rule for finding the member by key
// and differ in the kinds they accept. The last test covers the wording of the errors built from a
// member or a whole value.
Document Doc(std::string_view text) {
  ParseResult r = Parse(text, Trailing::kReject);
  EXPECT_FALSE(r.err.has_value()) << text;
  return r.doc;
}

TEST(JsonReadField, CaseInsensitiveExactPreferredLastWins) {
  // Without an exact InstId the last variant counts: instid "a", iNSTiD "b", instid "c" gives "c".
  // With one, the variants are ignored even when they come later. A value that isn't an object has
  // no members, so it reads as absent and not as a wrong kind.
  const struct {
    const char* object;
    const char* want;
    ReadResult result;
  } cases[] = {
      {R"({"InstId":"a"})", "a", ReadResult::kRead},
      {R"({"instid":"a"})", "a", ReadResult::kRead},
      {R"({"INSTID":"a","Bar":"15m"})", "a", ReadResult::kRead},
      // An exact key wins over case variants wherever they stand.
      {R"({"instid":"a","InstId":"b"})", "b", ReadResult::kRead},
      {R"({"InstId":"b","instid":"a"})", "b", ReadResult::kRead},
      {R"({"InstId":"b","instid":"a","INSTID":"c"})", "b", ReadResult::kRead},
      // Among case variants, and among repeats of one key, the last wins.
      {R"({"instid":"a","INSTID":"c"})", "c", ReadResult::kRead},
      {R"({"InstId":"a","InstId":"b"})", "b", ReadResult::kRead},
      {R"({"instid":"a","iNSTiD":"b","instid":"c"})", "c", ReadResult::kRead},
      // A repeated exact key that ends in null is null, not an earlier text.
      {R"({"InstId":"a","InstId":null})", "", ReadResult::kAbsent},
      {R"({"InstIdx":"a","Inst":"b"})", "", ReadResult::kAbsent},
      {R"({"InstId":null})", "", ReadResult::kAbsent},
      {R"({"InstId":5})", "", ReadResult::kWrongKind},
      {R"({"InstId":true})", "", ReadResult::kWrongKind},
      {R"({"InstId":["a"]})", "", ReadResult::kWrongKind},
      {R"({"InstId":{"a":1}})", "", ReadResult::kWrongKind},
      {R"("InstId")", "", ReadResult::kAbsent},
      {R"(["InstId","a"])", "", ReadResult::kAbsent},
  };
  for (const auto& c : cases) {
    // The preset text shows that a read which finds nothing usable still clears the variable to
    // empty.
    std::string out = "stale";
    EXPECT_EQ(ReadString(Doc(c.object), "InstId", out), c.result) << c.object;
    EXPECT_EQ(out, c.want) << c.object;
  }
}

TEST(JsonReadField, Int64TakesIntegersInRangeOnly) {
  // Unlike Document's Int, which clamps, a value outside the range is a wrong kind here and leaves
  // 0. So do 1.0 and 1e3, because a fraction or exponent isn't integer text even when the value is
  // whole.
  const struct {
    const char* value;
    std::int64_t want;
    ReadResult result;
  } cases[] = {
      {"900", 900, ReadResult::kRead},
      {"-5", -5, ReadResult::kRead},
      {"0", 0, ReadResult::kRead},
      {"-0", 0, ReadResult::kRead},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max(), ReadResult::kRead},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), ReadResult::kRead},
      {"9223372036854775808", 0, ReadResult::kWrongKind},
      {"1.0", 0, ReadResult::kWrongKind},
      {"1e3", 0, ReadResult::kWrongKind},
      {R"("900")", 0, ReadResult::kWrongKind},
      {"true", 0, ReadResult::kWrongKind},
      {"null", 0, ReadResult::kAbsent},
  };
  for (const auto& c : cases) {
    // The member is written after and read as After, so each case also goes through the match that
    // ignores letter case.
    const std::string text = std::string(R"({"InstId":"BTC-USDT","after":)") + c.value + "}";
    // 77 is no wanted value in the table, so a variable left untouched would be noticed.
    std::int64_t out = 77;
    EXPECT_EQ(ReadInt64(Doc(text), "After", out), c.result) << c.value;
    EXPECT_EQ(out, c.want) << c.value;
  }
}

TEST(JsonReadField, BoolTakesJsonBooleansOnly) {
  const struct {
    const char* object;
    bool want;
    ReadResult result;
  } cases[] = {
      {R"({"WithWs":true})", true, ReadResult::kRead},
      {R"({"withws":true})", true, ReadResult::kRead},
      {R"({"WithWs":false})", false, ReadResult::kRead},
      {R"({"WithWs":"true"})", false, ReadResult::kWrongKind},
      {R"({"WithWs":1})", false, ReadResult::kWrongKind},
      {R"({"WithWs":null})", false, ReadResult::kAbsent},
      {R"({})", false, ReadResult::kAbsent},
  };
  for (const auto& c : cases) {
    // Starting from true makes the false expected for absent and wrong kinds a real check.
    bool out = true;
    EXPECT_EQ(ReadBool(Doc(c.object), "WithWs", out), c.result) << c.object;
    EXPECT_EQ(out, c.want) << c.object;
  }
}

TEST(JsonReadField, TypeErrorMessagesNameKeyAndKind) {
  const Document item = Doc(R"({"instId":"BTC-USDT","last":4.5,"ts":["1"],"x":{},"y":false})");
  EXPECT_EQ(
      FieldKindError(FindField(item, "last"), "TickerInfoResp", "last", "string"),
      "json: cannot unmarshal number into Go struct field TickerInfoResp.last of type string");
  // The look-up with TS finds ts regardless of case, while the name in the message is the one
  // passed to FieldKindError.
  EXPECT_EQ(FieldKindError(FindField(item, "TS"), "TickerInfoResp", "ts", "string"),
            "json: cannot unmarshal array into Go struct field TickerInfoResp.ts of type string");
  EXPECT_EQ(KindWord(FindField(item, "x")), "object");
  EXPECT_EQ(KindWord(FindField(item, "y")), "bool");
  // An error about a whole value has no field to name, so its wording is "Go value of type"
  // followed by the type name as given.
  EXPECT_EQ(ValueKindError(Doc(R"("BTC-USDT")"), "ticker.TickerInfoResp"),
            "json: cannot unmarshal string into Go value of type ticker.TickerInfoResp");
  EXPECT_EQ(ValueKindError(Doc("[1]"), "ticker.TickerInfoResp"),
            "json: cannot unmarshal array into Go value of type ticker.TickerInfoResp");
}

}  // namespace
}  // namespace dravo::json
