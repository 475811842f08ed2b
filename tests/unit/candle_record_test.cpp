// The candle record: row checks, identifier, completion flag and the
// normalised copy with its reading errors.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "candle/candle.h"
#include "json/document.h"
#include "support/capture.h"

namespace dravo::candle {
namespace {

using exchange::RowValue;

// Makes a text element. The kind matters as much as the content in these tests: the text 1
// confirms a candle, the number 1.0 does not.
RowValue T(const char* text) { return RowValue(std::string(text)); }

// A well-formed exchange row of nine texts.
Row NineTexts(const char* ts = "1733925600000", const char* confirm = "1") {
  // The order is timestamp, open, high, low, close, volume, volume in currency, the same figure
  // again, and the completion flag at index 8.
  return {T(ts),     T("42000.1"),   T("42100"),     T("41900.5"), T("42050"),
          T("12.5"), T("525000.25"), T("525000.25"), T(confirm)};
}

// A row needs at least seven elements, with texts where the record reads them. Element 5, the
// volume, is not copied into the record, so it may be a number or null. The flag at index 8 may be
// absent.
TEST(CandleRecord, WellFormedRows) {
  Row seven = NineTexts();
  seven.resize(7);
  Row number_volume = NineTexts();
  number_volume[5] = RowValue(12.5);
  Row null_volume = NineTexts();
  null_volume[5] = RowValue();
  Row number_ts = NineTexts();
  number_ts[0] = RowValue(1733925600000.0);
  Row bool_close = NineTexts();
  bool_close[4] = RowValue(true);
  Row null_volccy = NineTexts();
  null_volccy[6] = RowValue();
  Row nested = NineTexts();
  nested[2] = RowValue(json::Parse("[\"1\"]").doc);
  // One element below the shortest accepted row, so the length limit is tested from both sides.
  Row six = seven;
  six.resize(6);
  struct Case {
    const char* name;
    Row row;
    bool want;
  } cases[] = {
      {"nine texts", NineTexts(), true},
      {"seven texts", seven, true},
      {"element 5 a number", number_volume, true},
      {"element 5 null", null_volume, true},
      {"six elements", six, false},
      {"empty", {}, false},
      {"element 0 a number", number_ts, false},
      {"element 4 a flag", bool_close, false},
      {"element 6 null", null_volccy, false},
      {"element 2 a list", nested, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsWellFormed(c.row), c.want) << c.name;
}

// The hash takes the timestamp as text, not as a number, so two spellings of one time give two
// identifiers. An empty row still gets an identifier.
TEST(CandleRecord, IdentifierHashesTheTimestampTextAsReceived) {
  Candle c = RawCandle("BTC-USDT", "15m", NineTexts(), kFromRest);
  EXPECT_EQ(CandleId(c), "3adbda6ca22fe1afc65bff9");
  // A leading zero reads as the same time but is another text.
  Candle zero = RawCandle("BTC-USDT", "15m", NineTexts("01733925600000"), kFromRest);
  EXPECT_EQ(CandleId(zero), "5fe244a9db755879c56e723");
  // Both texts read as 1733925600000, which shows that the identifiers differ by spelling alone.
  EXPECT_EQ(ToStruct(zero).candle->Timestamp, ToStruct(c).candle->Timestamp);
  Candle empty = RawCandle("", "", {}, kFromRest);
  EXPECT_EQ(CandleId(empty), "e3b0c44298fc1c149afbf4c");
}

// Only the exact text 1 at index 8 confirms a candle; 01 and the number 1.0 do not. A row too
// short to have the flag is unconfirmed, not an error.
TEST(CandleRecord, ConfirmIsTheNinthElementBeingOne) {
  Row seven = NineTexts();
  seven.resize(7);
  Row eight = NineTexts();
  eight.resize(8);
  // Its last element is 1 but sits at index 6, so code that took the flag from the end of the row
  // would fail here.
  Row volccy_one = seven;
  volccy_one[6] = T("1");
  Row number_one = NineTexts();
  number_one[8] = RowValue(1.0);
  struct Case {
    const char* name;
    Row row;
    bool want;
  } cases[] = {
      {"flag 1", NineTexts("1", "1"), true},
      {"flag 0", NineTexts("1", "0"), false},
      {"flag 01", NineTexts("1", "01"), false},
      {"flag empty", NineTexts("1", ""), false},
      {"flag a number", number_one, false},
      {"seven elements", seven, false},
      {"eight elements", eight, false},
      {"volume in currency 1, no flag", volccy_one, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Confirmed(c.row), c.want) << c.name;
    // ToStruct must agree with Confirmed about the same row, and it is called here only for rows
    // that pass the form check.
    if (IsWellFormed(c.row)) {
      Normalised n = ToStruct(RawCandle("A", "1m", c.row, kFromRest));
      ASSERT_TRUE(n.candle) << c.name;
      EXPECT_EQ(n.candle->Confirm, c.want) << c.name;
    }
  }
}

// The identifier is copied as given, not worked out again, which is why any text will do for it.
// The row itself is dropped from the normalised copy, and a good row prints nothing.
TEST(CandleRecord, ToStructCopiesNamesAndReadsTheRow) {
  // Capturing has to start before ToStruct runs, or a line it printed would be missed.
  testing::CapturedOutput out;
  Candle raw = RawCandle("BTC-USDT", "15m", NineTexts(), kFromRest);
  raw.Id = "someid";
  const Normalised n = ToStruct(raw);
  EXPECT_EQ(out.Text(), "");
  EXPECT_FALSE(n.err);
  ASSERT_TRUE(n.candle);
  const Candle& c = *n.candle;
  EXPECT_EQ(c.Id, "someid");
  EXPECT_EQ(c.InstId, "BTC-USDT");
  EXPECT_EQ(c.Period, "15m");
  EXPECT_EQ(c.From, "rest");
  EXPECT_FALSE(c.Data);
  EXPECT_EQ(c.Timestamp.time_since_epoch().count(), 1733925600000);
  EXPECT_EQ(c.Open, 42000.1);
  EXPECT_EQ(c.High, 42100);
  EXPECT_EQ(c.Low, 41900.5);
  EXPECT_EQ(c.Close, 42050);
  EXPECT_EQ(c.VolCcy, 525000.25);
  EXPECT_TRUE(c.Confirm);
}

// Timestamps over the whole 64-bit range are kept as milliseconds without clamping, and named
// infinities and NaN are accepted as prices.
TEST(CandleRecord, ToStructTimestampsAndNumberNames) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* ts;
    int64_t ms;
    const char* open;
    double want_open;
  } cases[] = {
      {"0", 0, "Inf", kInf},
      {"-1500", -1500, "-infinity", -kInf},
      {"+500", 500, "NaN", NAN},
      {"9223372036854775807", std::numeric_limits<int64_t>::max(), "1e-7", 1e-7},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), "-0", -0.0},
  };
  for (const auto& c : cases) {
    Row row = NineTexts(c.ts);
    row[1] = T(c.open);
    const Normalised n = ToStruct(RawCandle("A", "1m", row, kFromRest));
    ASSERT_TRUE(n.candle) << c.ts;
    EXPECT_EQ(n.candle->Timestamp.time_since_epoch().count(), c.ms);
    if (std::isnan(c.want_open)) {
      EXPECT_TRUE(std::isnan(n.candle->Open));
    } else {
      // Negative zero equals zero in this comparison, so the sign is not checked here.
      EXPECT_EQ(n.candle->Open, c.want_open) << c.open;
    }
  }
}

// Reading goes by index from the timestamp on and ends at the first failure with one printed line.
// An overflowing price such as 1e999 is refused although the reader also hands back infinity for
// it; the text Inf has no error and passes.
TEST(CandleRecord, ToStructStopsAtTheFirstTextThatDoesNotRead) {
  struct Case {
    std::size_t index;
    const char* text;
    const char* line;
  } cases[] = {
      {0, "abc", "Error parsing timestamp: strconv.ParseInt: parsing \"abc\": invalid syntax\n"},
      {0, "1.5", "Error parsing timestamp: strconv.ParseInt: parsing \"1.5\": invalid syntax\n"},
      {0, "9223372036854775808",
       "Error parsing timestamp: strconv.ParseInt: parsing \"9223372036854775808\": value out "
       "of range\n"},
      {1, "",
       "Error parsing string to float64: strconv.ParseFloat: parsing \"\": invalid syntax\n"},
      {2, "abc",
       "Error parsing string to float64: strconv.ParseFloat: parsing \"abc\": invalid syntax\n"},
      {4, "1e999",
       "Error parsing string to float64: strconv.ParseFloat: parsing \"1e999\": value out of "
       "range\n"},
      {6, "x",
       "Error parsing string to float64: strconv.ParseFloat: parsing \"x\": invalid syntax\n"},
  };
  for (const auto& c : cases) {
    // A fresh row for each case keeps the earlier bad texts out of it.
    Row row = NineTexts();
    row[c.index] = T(c.text);
    // The elements after the bad one are not read: a second bad one adds no line.
    if (c.index < 6) row[6] = T("also bad");
    testing::CapturedOutput out;
    const Normalised n = ToStruct(RawCandle("BTC-USDT", "15m", row, kFromRest));
    // A failed reading hands back no candle at all, not one filled up to the bad element.
    EXPECT_FALSE(n.candle) << c.text;
    ASSERT_TRUE(n.err) << c.text;
    EXPECT_EQ(out.Text(), c.line);
    // The error handed back is the one the line shows.
    EXPECT_TRUE(out.Text().ends_with(" " + n.err->message + "\n")) << n.err->message;
  }
}

// Errors give 0 here, also for overflow, where ParseInt64 itself leaves the nearest limit. An
// empty row is allowed too. The result cannot be told from a real timestamp of 0.
TEST(CandleRecord, RowTimestampIsZeroWhenItDoesNotRead) {
  EXPECT_EQ(RowTimestamp(NineTexts("0900")), 900);
  EXPECT_EQ(RowTimestamp(NineTexts("-15")), -15);
  EXPECT_EQ(RowTimestamp(NineTexts("abc")), 0);
  EXPECT_EQ(RowTimestamp(NineTexts("99999999999999999999")), 0);
  EXPECT_EQ(RowTimestamp({}), 0);
}

}  // namespace
}  // namespace dravo::candle
