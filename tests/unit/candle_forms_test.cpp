// Written forms of candles: the JSON form in both states and in several
// zones, the row JSON and the record form of the "ncd: " line.
#include "candle/candle_forms.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <limits>

#include "json/document.h"

namespace dravo::candle {
namespace {

using exchange::RowValue;

// Makes a text element. The std::string is built first because a bare character pointer also
// converts to bool in C++, and a flag is another kind of row element.
RowValue T(const char* text) { return RowValue(std::string(text)); }

// Elements run timestamp, open, high, low, close, volume, volume in currency, a second copy of
// that figure, and the completion flag. Elements 6 and 7 hold the same text; NumberForms changes
// element 6 alone, which shows that VolCcy is read from there.
Row NineTexts(const char* ts = "1733925600000") {
  return {T(ts),     T("42000.1"),   T("42100"),     T("41900.5"), T("42050"),
          T("12.5"), T("525000.25"), T("525000.25"), T("1")};
}

// Sets the process's local zone for one test and puts the old one back.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    // The old value is copied into a string at once, since the pointer from getenv may no longer
    // be valid after setenv changes the variable.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // The C library keeps its own zone data, and localtime_r need not look at TZ again, so tzset
    // must follow each change. The setting belongs to the whole process, so threads would share
    // it.
    tzset();
  }
  // An unset TZ and an empty one are different settings, so the destructor either writes the saved
  // text back or removes the variable.
  ~LocalZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Holds no value when TZ was not set at construction; a set but empty TZ is kept as an empty
  // string.
  std::optional<std::string> old_;
};

// Takes a row through the same steps as a stored candle. The row has to read without error,
// because the result of ToStruct is dereferenced unchecked.
Candle Normalise(Row row) {
  Candle raw = RawCandle("BTC-USDT", "15m", std::move(row), kFromRest);
  // The identifier comes from the row's timestamp text, and the normalised copy no longer carries
  // the row, so it is set on the raw candle for ToStruct to copy.
  raw.Id = CandleId(raw);
  return *ToStruct(raw).candle;
}

// Milliseconds become local time with trailing zeros of the fraction dropped: 500 gives .5, 120
// gives .12 and 0 gives no fraction. A zero offset is written Z. POSIX zone texts count west as
// positive, so CST-8 is +08:00. Before the epoch the second rounds down: -1500 ms is second -2
// plus 500 ms, hence 23:59:58.5.
TEST(CandleForms, NormalisedJsonInLocalZones) {
  struct Case {
    const char* tz;
    const char* ts;
    const char* timestamp;
  } cases[] = {
      {"Asia/Shanghai", "1733925600000", "2024-12-11T22:00:00+08:00"},
      {"UTC0", "1733925600000", "2024-12-11T14:00:00Z"},
      {"CST-8", "1733925600500", "2024-12-11T22:00:00.5+08:00"},
      {"UTC0", "1733925600120", "2024-12-11T14:00:00.12Z"},
      {"UTC0", "1733925600001", "2024-12-11T14:00:00.001Z"},
      {"NST+3:30", "1733925600000", "2024-12-11T10:30:00-03:30"},
      {"UTC0", "-1500", "1969-12-31T23:59:58.5Z"},
      {"UTC0", "0", "1970-01-01T00:00:00Z"},
      {"America/New_York", "1720000000000", "2024-07-03T05:46:40-04:00"},
      {"UTC0", "253402300799999", "9999-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    // Made anew on each pass, so one case's zone is undone before the next is set.
    LocalZone zone(c.tz);
    const Candle n = Normalise(NineTexts(c.ts));
    EXPECT_EQ(CandleJson(n), std::string(R"({"_id":")") + n.Id +
                                 R"(","InstId":"BTC-USDT","Period":"15m","Data":null,)"
                                 R"("From":"rest","Timestamp":")" +
                                 c.timestamp +
                                 R"(","Open":42000.1,"High":42100,"Low":41900.5,"Close":42050,)"
                                 R"("VolCcy":525000.25,"Confirm":true})")
        << c.tz << " " << c.ts;
  }
}

// Exponents appear below 0.000001 and from 1e21 up, without zero padding. In between, the shortest
// digits that give the same double are filled with zeros, so 123456789012345678901 ends in 680000.
// Negative zero keeps its sign.
TEST(CandleForms, NumberForms) {
  LocalZone zone("UTC0");
  Row row = NineTexts("0");
  row[1] = T("1e-7");
  row[2] = T("0.000001");
  row[3] = T("1e21");
  row[4] = T("123456789012345678901");
  row[6] = T("-0");
  const std::string js = CandleJson(Normalise(row));
  EXPECT_EQ(js.substr(js.find("\"Open\"")),
            R"("Open":1e-7,"High":0.000001,"Low":1e+21,"Close":123456789012345680000,)"
            R"("VolCcy":-0,"Confirm":true})");
}

TEST(CandleForms, RawJsonCarriesTheRowAndZeroFields) {
  LocalZone zone("CST-8");
  Row row = NineTexts("900");
  row.push_back(RowValue(3.5));
  row.push_back(RowValue(true));
  row.push_back(RowValue());
  row.push_back(RowValue(json::Parse(R"({"b":1,"a":[2,"x"]})").doc));
  row.push_back(T("<&>\"\n"));
  Candle raw = RawCandle("BTC-USDT", "15m", row, kFromRest);
  raw.Id = CandleId(raw);
  const std::string row_json =
      R"(["900","42000.1","42100","41900.5","42050","12.5","525000.25","525000.25","1",)"
      R"(3.5,true,null,{"a":[2,"x"],"b":1},"\u003c\u0026\u003e\"\n"])";
  EXPECT_EQ(RowJson(row), row_json);
  // The row's form made once and given to the candle's form: the same bytes.
  const RowText made = RowForm(row);
  EXPECT_TRUE(made.ok);
  EXPECT_EQ(made.json, row_json);
  EXPECT_EQ(CandleJson(raw, made), CandleJson(raw));
  EXPECT_EQ(CandleJson(raw),
            R"({"_id":"d197515020797850b881914","InstId":"BTC-USDT","Period":"15m","Data":)" +
                row_json +
                R"(,"From":"rest","Timestamp":"0001-01-01T00:00:00Z","Open":0,"High":0,"Low":0,)"
                R"("Close":0,"VolCcy":0,"Confirm":false})");
}

TEST(CandleForms, UnencodableCandlesGiveEmptyTextAndMissingOnesNull) {
  LocalZone zone("UTC0");
  const char* bad_prices[] = {"Inf", "-Inf", "NaN", "infinity"};
  for (const char* p : bad_prices) {
    Row row = NineTexts();
    row[3] = T(p);
    EXPECT_EQ(CandleJson(Normalise(row)), "") << p;
  }
  const char* bad_times[] = {"253402300800000", "-62167219200001", "9223372036854775807",
                             "-9223372036854775808", "-9223372036854775001"};
  for (const char* ts : bad_times) EXPECT_EQ(CandleJson(Normalise(NineTexts(ts))), "") << ts;
  EXPECT_NE(CandleJson(Normalise(NineTexts("-62167219200000"))), "");  // 0000-01-01
  // A row element that JSON cannot hold: the candle's form is empty whether
  // its row's form was made before or not.
  const Candle odd_row = RawCandle(
      "BTC-USDT", "15m", {T("900"), RowValue(std::numeric_limits<double>::infinity())}, kFromRest);
  EXPECT_FALSE(RowForm(*odd_row.Data).ok);
  EXPECT_EQ(CandleJson(odd_row), "");
  EXPECT_EQ(CandleJson(odd_row, RowForm(*odd_row.Data)), "");
  EXPECT_EQ(LogContent(std::nullopt), "null");
  const Candle fine = Normalise(NineTexts());
  EXPECT_EQ(LogContent(fine), CandleJson(fine));
}

// Unlike the JSON form, this one can show infinities and NaN, pads exponents to two digits and
// turns 1000000 into 1e+06.
TEST(CandleForms, RecordFormOfTheNcdLine) {
  LocalZone zone("Asia/Shanghai");
  EXPECT_EQ(RecordForm(Normalise(NineTexts())),
            "&{3adbda6ca22fe1afc65bff9 BTC-USDT 15m [] rest 2024-12-11 22:00:00 +0800 CST "
            "42000.1 42100 41900.5 42050 525000.25 true}");
  Row odd = NineTexts("1733925600500");
  odd[1] = T("1e-7");
  odd[2] = T("1000000");
  odd[3] = T("-inf");
  odd[4] = T("nan");
  odd[8] = T("0");
  const Candle n = Normalise(odd);
  EXPECT_EQ(RecordForm(n), "&{" + n.Id +
                               " BTC-USDT 15m [] rest 2024-12-11 22:00:00.5 +0800 CST 1e-07 "
                               "1e+06 -Inf NaN 525000.25 false}");
  EXPECT_EQ(RecordForm(std::nullopt), "<nil>");

  // No Id is set, so a space directly follows the opening brace. The five zeros are the four
  // prices and VolCcy.
  Candle raw =
      RawCandle("ETH-USDT", "1H", {T("900"), RowValue(3.5), RowValue(), RowValue(true)}, kFromRest);
  EXPECT_EQ(RecordForm(raw),
            "&{ ETH-USDT 1H [900 3.5 <nil> true] rest 0001-01-01 00:00:00 +0000 UTC 0 0 0 0 0 "
            "false}");
}

// UTC is written as an offset and a name here, not as Z.
TEST(CandleForms, RecordFormBeforeTheEpochAndInUtc) {
  LocalZone zone("UTC0");
  const Candle n = Normalise(NineTexts("-1500"));
  EXPECT_EQ(RecordForm(n), "&{" + n.Id +
                               " BTC-USDT 15m [] rest 1969-12-31 23:59:58.5 +0000 UTC 42000.1 "
                               "42100 41900.5 42050 525000.25 true}");
}

}  // namespace
}  // namespace dravo::candle
