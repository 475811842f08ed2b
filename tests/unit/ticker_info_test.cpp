// The ticker records: decoding an item, Convert, and the ticker JSON bytes.
#include "ticker/ticker_info.h"

#include <gtest/gtest.h>

#include <limits>

#include "ident/hash.h"

namespace dravo::ticker {
namespace {

TEST(TickerJson, ConvertedTickerGivesTheseExactBytes) {
  // The fields are filled in the order InstId, Last, InstType, VolCcy24h, Ts. All are texts;
  // Convert makes numbers of Last, VolCcy24h and Ts.
  TickerInfoResp resp{"BTC-USDT", "4.5", "SPOT", "123.45", "17"};
  const TickerInfo t = resp.Convert();
  EXPECT_EQ(t.Id, ident::HashString("BTC-USDT17"));
  EXPECT_EQ(TickerJson(t), "{\"_id\":\"" + ident::HashString("BTC-USDT17") +
                               "\",\"instId\":\"BTC-USDT\",\"last\":4.5,\"instType\":\"SPOT\","
                               "\"volCcy24h\":123.45,\"ts\":17}");
}

// The fixed hash pins the identifier itself: the test above recomputes its expected value with
// HashString and would not notice a change in that function.
TEST(TickerJson, IdHashesInstrumentAndTsTextAsReceived) {
  TickerInfoResp resp{"BTC-USDT", "1", "SPOT", "1", "1700000000000"};
  EXPECT_EQ(resp.Convert().Id, "03c77175c03e81563854c35");
  // The text, not the number: a leading zero changes the identifier but not Ts.
  TickerInfoResp padded{"BTC-USDT", "1", "SPOT", "1", "01700000000000"};
  EXPECT_NE(padded.Convert().Id, "03c77175c03e81563854c35");
  EXPECT_EQ(padded.Convert().Ts, 1700000000000);
}

// Numbers are written plainly in the middle range and with an exponent outside it: 0.000001 stays
// as it is, while 1.2e-7 and 1.5e+21 carry one. The run of nines in vol has no exact double and
// rounds to 1e+21; the one in ts exceeds int64 and is clamped. Texts that do not convert, such as
// "abc" for vol or "1.5" for ts, come out as 0.
TEST(TickerJson, NumberForms) {
  struct Case {
    const char* last;
    const char* vol;
    const char* ts;
    const char* want_tail;
  } cases[] = {
      {"", "abc", "", "\"last\":0,\"instType\":\"SPOT\",\"volCcy24h\":0,\"ts\":0}"},
      {"100", "0.000001", "1700000000000",
       "\"last\":100,\"instType\":\"SPOT\",\"volCcy24h\":0.000001,\"ts\":1700000000000}"},
      {"1.2e-7", "1.5e21", "-5",
       "\"last\":1.2e-7,\"instType\":\"SPOT\",\"volCcy24h\":1.5e+21,\"ts\":-5}"},
      {"123456789012.5", "999999999999999999999", "99999999999999999999",
       "\"last\":123456789012.5,\"instType\":\"SPOT\",\"volCcy24h\":1e+21,"
       "\"ts\":9223372036854775807}"},
      {"0.1", "1e400", "1.5", "\"last\":0.1,\"instType\":\"SPOT\",\"volCcy24h\":0,\"ts\":0}"},
  };
  for (const auto& c : cases) {
    const std::string json =
        TickerJson(TickerInfoResp{"X-USDT", c.last, "SPOT", c.vol, c.ts}.Convert());
    // Cuts off the identifier and instId, since the hash changes with the ts text and is not what
    // these rows check.
    const std::string tail = json.substr(json.find("\"last\""));
    EXPECT_EQ(tail, c.want_tail) << c.last << " " << c.vol << " " << c.ts;
  }
}

TEST(TickerJson, TextsAreEscapedAndNonFiniteFloatsWrittenAsZero) {
  TickerInfo t;
  t.Id = "id";
  t.InstId = "A\"<B>\n";
  t.InstType = "SPOT";
  t.Last = std::numeric_limits<double>::infinity();
  t.VolCcy24h = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(TickerJson(t),
            "{\"_id\":\"id\",\"instId\":\"A\\\"\\u003cB\\u003e\\n\",\"last\":0,"
            "\"instType\":\"SPOT\",\"volCcy24h\":0,\"ts\":0}");
}

TEST(UnmarshalTickerInfoResp, ReadsTheFiveKeysAndIgnoresTheRest) {
  struct Case {
    const char* json;
    TickerInfoResp want;
  } cases[] = {
      {R"({"instId":"BTC-USDT","last":"4.5","instType":"SPOT","volCcy24h":"12","ts":"17",)"
       R"("askPx":"4.6","vol24h":9,"extra":{"a":[1]}})",
       {"BTC-USDT", "4.5", "SPOT", "12", "17"}},
      {R"({"instId":"ETH-USDT"})", {"ETH-USDT", "", "", "", ""}},
      {R"({"instId":null,"last":null,"instType":"SPOT","volCcy24h":null,"ts":null})",
       {"", "", "SPOT", "", ""}},
      {R"({})", {}},
  };
  for (const auto& c : cases) {
    // Starts from filled fields so that a missing or null key must be seen to clear them; an empty
    // start would hide a value left over from before.
    TickerInfoResp got{"stale", "stale", "stale", "stale", "stale"};
    EXPECT_FALSE(UnmarshalTickerInfoResp(c.json, got)) << c.json;
    EXPECT_EQ(got.InstId, c.want.InstId) << c.json;
    EXPECT_EQ(got.Last, c.want.Last) << c.json;
    EXPECT_EQ(got.InstType, c.want.InstType) << c.json;
    EXPECT_EQ(got.VolCcy24h, c.want.VolCcy24h) << c.json;
    EXPECT_EQ(got.Ts, c.want.Ts) << c.json;
  }
}

// The first four rows fail at the top level, so the message names the whole type; the others fail
// inside an object and name the key. A null document is an error, although a null under a key is
// accepted.
TEST(UnmarshalTickerInfoResp, WrongKindsNameTheKeyAndWhatItHeld) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"("BTC-USDT")",
       "json: cannot unmarshal string into Go value of type ticker.TickerInfoResp"},
      {R"([{"instId":"BTC-USDT"}])",
       "json: cannot unmarshal array into Go value of type ticker.TickerInfoResp"},
      {R"(7)", "json: cannot unmarshal number into Go value of type ticker.TickerInfoResp"},
      {R"(null)", "json: cannot unmarshal null into Go value of type ticker.TickerInfoResp"},
      {R"({"instId":"BTC-USDT","last":4.5})",
       "json: cannot unmarshal number into Go struct field TickerInfoResp.last of type string"},
      {R"({"instType":true})",
       "json: cannot unmarshal bool into Go struct field TickerInfoResp.instType of type string"},
      {R"({"ts":["1"]})",
       "json: cannot unmarshal array into Go struct field TickerInfoResp.ts of type string"},
      {R"({"volCcy24h":{"v":"1"}})",
       "json: cannot unmarshal object into Go struct field TickerInfoResp.volCcy24h of type "
       "string"},
  };
  for (const auto& c : cases) {
    TickerInfoResp got;
    Err err = UnmarshalTickerInfoResp(c.json, got);
    // ASSERT stops the test here, because the next line dereferences err.
    ASSERT_TRUE(err) << c.json;
    EXPECT_EQ(err->message, c.want);
  }
}

}  // namespace
}  // namespace dravo::ticker
