// The dynamic document: look-ups that never fail, the text and integer
// getters, exact number texts, re-encoding, parse error messages, depth bound.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "json/document.h"

namespace dravo::json {
namespace {

// Parses short JSON texts and checks what the document tree gives back: members, texts, integers,
// exact number texts and the re-encoded form. MustParse and ErrorOf are the two ways in, one for
// texts that must parse and one for texts that must not. Both ignore what follows the first value
// unless a test passes Trailing::kReject. MustParse records a failure without ending the test, so
// the caller carries on with whatever document came back.
Document MustParse(std::string_view text, Trailing trailing = Trailing::kIgnore) {
  ParseResult r = Parse(text, trailing);
  EXPECT_FALSE(r.err.has_value()) << text << ": " << (r.err ? r.err->message : "");
  return r.doc;
}

// A failed parse must hand back an absent document, not the part read so far. The text "(parsed)"
// matches no wanted message, so an unexpected success shows clearly in the comparison.
std::string ErrorOf(std::string_view text, Trailing trailing = Trailing::kIgnore) {
  ParseResult r = Parse(text, trailing);
  EXPECT_TRUE(r.doc.IsAbsent()) << text;
  return r.err ? r.err->message : "(parsed)";
}

TEST(JsonDocumentInt, IntegerTextOnlyClampedToInt64) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // The way the number is written decides, not its value: 2.0 and 2e0 give 0 although they equal
  // 2. Integers out of range stop at the nearer limit, so 9223372036854775808, one above the
  // maximum, gives the maximum.
  const struct {
    const char* value;
    std::int64_t want;
  } cases[] = {
      {"2", 2},
      {"-1", -1},
      {"0", 0},
      {"-0", 0},
      {"2.0", 0},
      {"2e0", 0},
      {"1E2", 0},
      {"\"2\"", 0},
      {"true", 0},
      {"null", 0},
      {"[2]", 0},
      {"{\"index\":2}", 0},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"99999999999999999999", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin},
      {"-99999999999999999999", kMin},
  };
  for (const auto& c : cases) {
    // The value is spliced in as raw JSON, so a case can be of any kind, quoted strings and
    // objects included.
    const std::string text = std::string(R"({"redis":{"index":)") + c.value + "}}";
    EXPECT_EQ(MustParse(text).Get("redis").Get("index").Int(), c.want) << c.value;
  }
  // A missing member gives the same 0 as a value of the wrong kind or a real 0; Int alone can't
  // tell them apart.
  EXPECT_EQ(MustParse(R"({"redis":{}})").Get("redis").Get("index").Int(), 0);
}

TEST(JsonDocumentString, OnlyJsonStringsGiveText) {
  const struct {
    const char* value;
    const char* want;
  } cases[] = {
      {R"("127.0.0.1:6379")", "127.0.0.1:6379"},
      {R"("")", ""},
      {R"("a\"b\\c\/d\n\u00e9\u4e2d")", "a\"b\\c/d\n\xc3\xa9\xe4\xb8\xad"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      // Bytes that are not UTF-8 are read as U+FFFD, one per byte.
      {"\"a\xff\xe4\xb8\"", "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"6379", ""},
      {"null", ""},
      {"true", ""},
      {"[\"x\"]", ""},
      {"{\"x\":\"y\"}", ""},
  };
  for (const auto& c : cases) {
    const std::string text = std::string(R"({"url":)") + c.value + "}";
    EXPECT_EQ(MustParse(text).Get("url").String(), c.want) << c.value;
  }
}

TEST(JsonDocumentGet, LookUpsNeverFail) {
  const Document doc = MustParse(R"({"demoEnv":{"connect":{"restBaseUrl":"https://x"}}})");
  EXPECT_EQ(doc.Get("demoEnv").Get("connect").Get("restBaseUrl").String(), "https://x");
  // Keys match exactly, letter case included.
  EXPECT_TRUE(doc.Get("demoenv").IsAbsent());
  EXPECT_TRUE(doc.Get("").IsAbsent());
  // The first look-up yields an absent document, and Get on that yields another, so a chain of any
  // length needs no checks on the way.
  EXPECT_TRUE(doc.Get("prodEnv").Get("connect").Get("restBaseUrl").IsAbsent());
  EXPECT_EQ(doc.Get("prodEnv").Get("credentialReadOnly").Get("secretKey").String(), "");
  // A default-constructed document acts like a missing member.
  EXPECT_EQ(Document().Get("a").Get("b").Int(), 0);
  // Values that are not objects have no members.
  for (const char* text : {"[1,2]", R"("demoEnv")", "7", "null", "true"}) {
    EXPECT_TRUE(MustParse(text).Get("demoEnv").IsAbsent()) << text;
    // Get doesn't index arrays: "0" finds nothing even in [1,2].
    EXPECT_TRUE(MustParse(text).Get("0").IsAbsent()) << text;
  }
}

TEST(JsonDocumentGet, RepeatedKeyCountsWhereItLastAppears) {
  // Members take the place of their last appearance. Of the six members, c is last seen fourth, a
  // fifth and b sixth, hence the order c, a, b below.
  const Document doc = MustParse(R"({"b":1,"a":{"x":1},"b":"two","c":3,"a":{"y":2},"b":3})");
  EXPECT_EQ(doc.Get("b").Int(), 3);
  // The later object replaces the earlier one and isn't merged with it, so x is gone.
  EXPECT_TRUE(doc.Get("a").Get("x").IsAbsent());
  EXPECT_EQ(doc.Get("a").Get("y").Int(), 2);
  std::vector<std::string> keys;
  for (const auto& m : doc.Members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"c", "a", "b"}));
}

TEST(JsonDocumentParse, OnlyTheFirstValueIsRead) {
  EXPECT_EQ(MustParse(R"({"index":2} trailing text)").Get("index").Int(), 2);
  EXPECT_EQ(MustParse(R"({"index":2}{"index":3})").Get("index").Int(), 2);
  EXPECT_EQ(MustParse("  7 8").Int(), 7);
  // White space after the value is accepted even when trailing text is rejected.
  EXPECT_EQ(MustParse("{\"a\":1}\n \t", Trailing::kReject).Get("a").Int(), 1);
  EXPECT_EQ(ErrorOf(R"({"index":2} x)", Trailing::kReject),
            "invalid character 'x' after top-level value");
  EXPECT_EQ(ErrorOf("1 2", Trailing::kReject), "invalid character '2' after top-level value");
}

TEST(JsonDocumentParse, KindsItemsAndExactNumberText) {
  // 1e400 is beyond the range of a double and the 23-digit integer beyond its precision, so both
  // survive only because the number's text is kept.
  const Document doc =
      MustParse(R"([null,true,false,1.50,-0,1e400,12345678901234567890123,"s",[],{}])");
  ASSERT_TRUE(doc.IsArray());
  const auto& items = doc.Items();
  // The count must hold before the loop below, which uses the same index for the items and the ten
  // kinds.
  ASSERT_EQ(items.size(), 10u);
  const Kind kinds[] = {Kind::kNull,   Kind::kBool,   Kind::kBool,   Kind::kNumber, Kind::kNumber,
                        Kind::kNumber, Kind::kNumber, Kind::kString, Kind::kArray,  Kind::kObject};
  for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i].kind(), kinds[i]) << i;
  EXPECT_TRUE(items[1].Bool());
  EXPECT_FALSE(items[2].Bool());
  EXPECT_EQ(items[3].NumberText(), "1.50");
  EXPECT_EQ(items[4].NumberText(), "-0");
  EXPECT_EQ(items[5].NumberText(), "1e400");
  EXPECT_EQ(items[6].NumberText(), "12345678901234567890123");
  // Asking a string for its number text gives empty text, not an error.
  EXPECT_EQ(items[7].NumberText(), "");
  EXPECT_TRUE(Document().IsAbsent());
  // Items on an object and Members on an array are empty, so loops over the wrong kind simply do
  // nothing.
  EXPECT_TRUE(MustParse("{}").Items().empty());
  EXPECT_TRUE(MustParse("[1]").Members().empty());
}

TEST(JsonDocumentJson, ReEncodesWithNumberTextsUnchanged) {
  // Output has sorted keys, no white space and a repeated key once. The characters <, > and & come
  // out as escapes, as does U+2028, while number texts such as 1.50 and -0 pass through untouched.
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"ts":"1700000000000","last":"4.5","instId":"BTC-USDT"})",
       R"({"instId":"BTC-USDT","last":"4.5","ts":"1700000000000"})"},
      {R"( { "b" : [ 1.50 , -0 , 1e400 , null , true ] , "a" : { } } )",
       R"({"a":{},"b":[1.50,-0,1e400,null,true]})"},
      {R"(["<b>&", "\u2028", "\u0001"])", R"(["\u003cb\u003e\u0026","\u2028","\u0001"])"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {"\"\xff\"", "\"\xef\xbf\xbd\""},
      {"12345678901234567890123", "12345678901234567890123"},
  };
  for (const auto& c : cases) EXPECT_EQ(MustParse(c.in).Json(), c.want) << c.in;
  // An absent document encodes as null, so the text doesn't show whether a null was really there.
  EXPECT_EQ(Document().Json(), "null");
}

TEST(JsonDocumentParse, ErrorMessages) {
  // Input that stops inside a value gives the same message wherever it stops. Otherwise the
  // message names the first byte that doesn't fit, shown as the character with that number: ff
  // appears as U+00FF, and a three-byte character is reported by its first byte e4 alone, as
  // U+00E4.
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"a":1)", "unexpected end of JSON input"},
      {R"({"a":[1,{"b":tr)", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {"1.", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"<html>", "invalid character '<' looking for beginning of value"},
      {"  }", "invalid character '}' looking for beginning of value"},
      {"'a'", R"(invalid character '\'' looking for beginning of value)"},
      {"\x01", R"(invalid character '\x01' looking for beginning of value)"},
      {"\xff", "invalid character '\xc3\xbf' looking for beginning of value"},
      {"\xe4\xb8\xad", "invalid character '\xc3\xa4' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[}", "invalid character '}' looking for beginning of value"},
      {R"({"a":])", "invalid character ']' looking for beginning of value"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", R"(invalid character '"' after object key:value pair)"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1x]", "invalid character 'x' after array element"},
      {"[truex]", "invalid character 'x' after array element"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"[nul]", "invalid character ']' in literal null (expecting 'l')"},
      {R"({"a":fals})", "invalid character '}' in literal false (expecting 'e')"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"[1ex]", "invalid character 'x' in exponent of numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"\"a\nb\"", R"(invalid character '\n' in string literal)"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12x4")", R"(invalid character 'x' in \u hexadecimal character escape)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.in), c.want) << c.in;
}

TEST(JsonDocumentParse, NestingIsBounded) {
  // nested(2) is [[]], so the argument is the number of arrays open at the deepest point.
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // The deepest accepted tree can still be re-encoded and released.
  EXPECT_EQ(MustParse(nested(kMaxDepth)).Json(), nested(kMaxDepth));
  // One level more than the bound is refused although the text is well formed.
  EXPECT_EQ(ErrorOf(nested(kMaxDepth + 1)), "exceeded max depth");
  // The brackets are never closed, yet the message is about depth and not about the end of input:
  // parsing stops at the bound and doesn't run through the million characters first.
  EXPECT_EQ(ErrorOf(std::string(1'000'000, '[')), "exceeded max depth");
  std::string objects;
  // Objects count towards the same bound as arrays; kMaxDepth + 1 of them are opened and none is
  // closed.
  for (std::size_t i = 0; i < kMaxDepth + 1; ++i) objects += R"({"a":)";
  EXPECT_EQ(ErrorOf(objects), "exceeded max depth");
}

}  // namespace
}  // namespace dravo::json
