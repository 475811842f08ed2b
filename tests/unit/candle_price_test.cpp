// The price test of candle storage: volume in currency over volume.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "candle/candle_store.h"

namespace dravo::candle {
namespace {

// The division is done even after a reading error, with the value the reading left. Thus abc
// counts as 0 and 10 / 0 is infinity, while 1e400 counts as infinity and 10 / infinity is 0.
// Callers need the errors to tell these from real prices.
TEST(CandlePrice, VolumeInCurrencyOverVolume) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* vol;
    const char* vol_ccy;
    double price;  // NaN compared as NaN
    const char* vol_err;
    const char* vol_ccy_err;
  } cases[] = {
      {"2", "10", 5, nullptr, nullptr},
      {"0", "0", NAN, nullptr, nullptr},
      {"5", "0", 0, nullptr, nullptr},
      {"0", "5", kInf, nullptr, nullptr},
      {"0", "-5", -kInf, nullptr, nullptr},
      {"-2", "10", -5, nullptr, nullptr},
      {"abc", "10", kInf, "strconv.ParseFloat: parsing \"abc\": invalid syntax", nullptr},
      {"", "10", kInf, "strconv.ParseFloat: parsing \"\": invalid syntax", nullptr},
      {"2", "abc", 0, nullptr, "strconv.ParseFloat: parsing \"abc\": invalid syntax"},
      {"1e400", "10", 0, "strconv.ParseFloat: parsing \"1e400\": value out of range", nullptr},
      {"NaN", "10", NAN, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const PriceReading r = ReadPrice(c.vol, c.vol_ccy);
    // The 0 / 0 case and a NaN volume need their own check, since NaN never compares equal.
    if (std::isnan(c.price)) {
      EXPECT_TRUE(std::isnan(r.price)) << c.vol << " " << c.vol_ccy;
    } else {
      EXPECT_EQ(r.price, c.price) << c.vol << " " << c.vol_ccy;
    }
    // A missing error is compared as empty text, so an unexpected error on either side fails the
    // case as well.
    EXPECT_EQ(r.volume_err ? r.volume_err->message : "", c.vol_err ? c.vol_err : "");
    EXPECT_EQ(r.volume_ccy_err ? r.volume_ccy_err->message : "",
              c.vol_ccy_err ? c.vol_ccy_err : "");
  }
}

}  // namespace
}  // namespace dravo::candle
