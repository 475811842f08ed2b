// The candle request: its JSON form, its lenient reading, the instrument
// forms the consumer accepts and the candle query it builds.
#include <gtest/gtest.h>

#include "candle/rest_queue.h"
#include "support/capture.h"

namespace dravo::candle {
namespace {

using std::chrono::nanoseconds;

// A request with the fields given and the rest at zero.
RestQueue Req(std::string inst_id = "", std::string bar = "", int64_t after = 0, int64_t before = 0,
              std::string limit = "", int64_t duration_ns = 0, bool with_ws = false) {
  RestQueue q;
  q.InstId = std::move(inst_id);
  q.Bar = std::move(bar);
  q.After = after;
  q.Before = before;
  q.Limit = std::move(limit);
  // The count is in nanoseconds, the same unit the JSON form writes, so 10'000'000'000 stands for
  // ten seconds.
  q.Duration = nanoseconds(duration_ns);
  q.WithWs = with_ws;
  return q;
}

// Zero and empty fields are written out, not skipped. Duration is a plain integer, and quotes, <,
// > and & inside texts are escaped.
TEST(CandleRestQueue, JsonFormHasAllSevenKeysInOrder) {
  EXPECT_EQ(
      RestQueueJson(Req()),
      R"({"InstId":"","Bar":"","After":0,"Before":0,"Limit":"","Duration":0,"WithWs":false})");
  EXPECT_EQ(RestQueueJson(Req("BTC-USDT", "15m", 1733925600000, -3, "100", 10'000'000'000, true)),
            R"({"InstId":"BTC-USDT","Bar":"15m","After":1733925600000,"Before":-3,)"
            R"("Limit":"100","Duration":10000000000,"WithWs":true})");
  EXPECT_EQ(RestQueueJson(Req("A\"<&>")),
            R"({"InstId":"A\"\u003c\u0026\u003e","Bar":"","After":0,"Before":0,"Limit":"",)"
            R"("Duration":0,"WithWs":false})");
}

// A field of the wrong type or null stays at zero and the others are still read, but text that is
// not one complete JSON object gives a request with every field at zero. Keys match in any letter
// case, with the exact spelling winning wherever it stands. Integers must be written as such: 1e9
// is refused although its value is whole, and 9223372036854775808, one above the limit, leaves 0
// instead of being clamped.
TEST(CandleRestQueue, ReadingRules) {
  // No field is at its zero value, so a field lost on the way through JSON and back would show.
  const RestQueue full = Req("BTC-USDT", "15m", 900, 800, "100", 10'000'000'000, true);
  struct Case {
    const char* name;
    std::string text;
    RestQueue want;
  } cases[] = {
      {"own form", RestQueueJson(full), full},
      {"lower-case keys, only two", R"({"instid":"ETH-USDT","bar":"1H"})", Req("ETH-USDT", "1H")},
      {"any letter case",
       R"({"INSTID":"A","bAR":"1D","after":5,"BEFORE":6,"limit":"7","duration":8,"withws":true})",
       Req("A", "1D", 5, 6, "7", 8, true)},
      {"exact key preferred over a folded one",
       R"({"instid":"folded","InstId":"exact","BAR":"x","Bar":"y","Bar2":"z"})", Req("exact", "y")},
      {"exact key preferred when it comes first", R"({"InstId":"exact","instid":"folded"})",
       Req("exact")},
      {"a key given twice takes its last value", R"({"Bar":"1m","Bar":"5m"})", Req("", "5m")},
      {"unknown keys ignored", R"({"Foo":1,"Bar":"15m","Nested":{"InstId":"no"}})", Req("", "15m")},
      {"nulls leave zero values",
       R"({"InstId":null,"Bar":"15m","After":null,"Limit":null,"WithWs":null})", Req("", "15m")},
      {"string for an integer", R"({"InstId":"A","After":"900","Before":800})",
       Req("A", "", 0, 800)},
      {"fraction for an integer", R"({"InstId":"A","After":900.5,"Before":800})",
       Req("A", "", 0, 800)},
      {"exponent for an integer", R"({"InstId":"A","Duration":1e9,"Before":800})",
       Req("A", "", 0, 800)},
      {"integer beyond 64 bits", R"({"InstId":"A","After":9223372036854775808})", Req("A")},
      {"negative integers are read", R"({"After":-1,"Before":-2,"Duration":-3})",
       Req("", "", -1, -2, "", -3)},
      {"number for Limit", R"({"InstId":"A","Limit":100,"Bar":"15m"})", Req("A", "15m")},
      {"string for WithWs", R"({"InstId":"A","WithWs":"true"})", Req("A")},
      {"number for InstId", R"({"InstId":5,"Bar":"15m"})", Req("", "15m")},
      {"not JSON", "BTC-USDT", Req()},
      {"truncated JSON", R"({"InstId":"BTC-USDT","Bar":"15m")", Req()},
      {"text after the object", R"({"InstId":"BTC-USDT"} x)", Req()},
      {"an array", R"(["BTC-USDT","15m"])", Req()},
      {"a string", R"("BTC-USDT")", Req()},
      {"empty text", "", Req()},
      {"whitespace around", " \n{\"InstId\":\"A\"}\t", Req("A")},
  };
  for (const auto& c : cases) {
    // The result carries no error, so unreadable text looks the same as a request whose fields are
    // all zero. Each field is compared on its own to let a failure name the one that differs.
    const RestQueue got = ReadRestQueue(c.text);
    EXPECT_EQ(got.InstId, c.want.InstId) << c.name;
    EXPECT_EQ(got.Bar, c.want.Bar) << c.name;
    EXPECT_EQ(got.After, c.want.After) << c.name;
    EXPECT_EQ(got.Before, c.want.Before) << c.name;
    EXPECT_EQ(got.Limit, c.want.Limit) << c.name;
    EXPECT_EQ(got.Duration, c.want.Duration) << c.name;
    EXPECT_EQ(got.WithWs, c.want.WithWs) << c.name;
  }
}

// The text is split at the bars. A first part of exactly USDT drops the request whatever follows.
// If the second part is exactly position, the result is the first part plus -USDT and later parts
// are lost: BTC|position|more gives BTC-USDT. Otherwise the text goes on unchanged, bars included,
// as in BTC|more|position, where position comes third.
TEST(CandleRestQueue, InstrumentForms) {
  struct Case {
    const char* popped;
    const char* carried_out;  // nullptr: dropped
  } cases[] = {
      {"BTC-USDT", "BTC-USDT"},
      {"BTC|position", "BTC-USDT"},
      {"BTC|position|more", "BTC-USDT"},
      {"BTC|more|position", "BTC|more|position"},
      {"ETH|spot", "ETH|spot"},
      {"ETH|Position", "ETH|Position"},
      {"ETH|", "ETH|"},
      {"|position", "-USDT"},
      {"", ""},
      {"USDT", nullptr},
      {"USDT|position", nullptr},
      {"USDT|", nullptr},
      {"USDT|anything|else", nullptr},
      {"usdt", "usdt"},
      {"USDT-BTC", "USDT-BTC"},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> got = AcceptedInstId(c.popped);
    // An empty result means dropped, which differs from an accepted empty text.
    if (c.carried_out == nullptr) {
      EXPECT_FALSE(got) << c.popped << " -> " << *got;
    } else {
      // The test must stop here if nothing came back, since the next line dereferences the result.
      ASSERT_TRUE(got) << c.popped;
      EXPECT_EQ(*got, c.carried_out) << c.popped;
    }
  }
}

// instId and bar are written even when empty. The limit is left out only if its text is empty, so
// 0 is still sent, while after and before appear only when above zero: -5 and -1 vanish just as 0
// does. Letters, digits and - . _ ~ stay as they are; other bytes are encoded one by one, so a
// three-byte character becomes three percent groups and a space becomes %20, not a plus sign.
TEST(CandleRestQueue, CandleQueryPartsInOrderAndPercentEncoded) {
  struct Case {
    RestQueue q;
    const char* want;
  } cases[] = {
      {Req("BTC-USDT", "15m"), "/api/v5/market/candles?instId=BTC-USDT&bar=15m"},
      {Req("BTC-USDT", "15m", 900, 800, "100"),
       "/api/v5/market/candles?instId=BTC-USDT&bar=15m&limit=100&after=900&before=800"},
      {Req("BTC-USDT", "15m", 900), "/api/v5/market/candles?instId=BTC-USDT&bar=15m&after=900"},
      {Req("BTC-USDT", "15m", 0, 800), "/api/v5/market/candles?instId=BTC-USDT&bar=15m&before=800"},
      {Req("BTC-USDT", "15m", -5, -1, "0"),
       "/api/v5/market/candles?instId=BTC-USDT&bar=15m&limit=0"},
      {Req(), "/api/v5/market/candles?instId=&bar="},
      {Req("A B&c=d", "1H+x/y?z#", 0, 0, "1 0"),
       "/api/v5/market/candles?instId=A%20B%26c%3Dd&bar=1H%2Bx%2Fy%3Fz%23&limit=1%200"},
      {Req("ETH|spot", "a.b_c~d-e"), "/api/v5/market/candles?instId=ETH%7Cspot&bar=a.b_c~d-e"},
      {Req("\xe5\xb8\x81%", "15m"), "/api/v5/market/candles?instId=%E5%B8%81%25&bar=15m"},
  };
  // The wanted query doubles as the case's name in a failure message.
  for (const auto& c : cases) EXPECT_EQ(CandlesPathAndQuery(c.q), c.want) << c.want;
}

// The separators are printed even around empty fields, so an empty request leaves three spaces
// after the colon. The After value of 900 does not appear in the line.
TEST(CandleRestQueue, ShowPrintsInstrumentBarAndLimit) {
  testing::CapturedOutput out;
  Show(Req("BTC-USDT", "15m", 900, 0, "100"));
  Show(Req());
  EXPECT_EQ(out.Text(), "restQueue: BTC-USDT 15m 100\nrestQueue:   \n");
}

}  // namespace
}  // namespace dravo::candle
