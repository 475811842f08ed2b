// Which answers are "busy, try again", what a fetch that stayed busy says, and the pauses.
#include <gtest/gtest.h>

#include "exchange/busy_answer.h"

namespace dravo::exchange {
namespace {

using namespace std::chrono_literals;

TEST(BusyAnswer, TooManyRequestsAndSystemsBusyButNoOtherError) {
  CandleData limited{"50011", "Too Many Requests", {}};
  CandleData busy{"50013", "Systems are busy. Please try again later.", {}};
  CandleData unknown{"51001", "Instrument ID doesn't exist.", {}};
  CandleData fine{"0", "", {}};
  EXPECT_TRUE(IsBusyAnswer(429, &limited));
  EXPECT_TRUE(IsBusyAnswer(200, &limited));  // the documented HTTP 200 form of 50011
  EXPECT_TRUE(IsBusyAnswer(429, &busy));
  EXPECT_TRUE(IsBusyAnswer(429, nullptr));  // a 429 page that is no envelope
  EXPECT_FALSE(IsBusyAnswer(200, &unknown));
  EXPECT_FALSE(IsBusyAnswer(503, nullptr));
  EXPECT_FALSE(IsBusyAnswer(200, &fine));

  EXPECT_EQ(BusyMessage(429, &limited),
            "exchange busy after 5 tries: HTTP 429, code 50011: Too Many Requests");
  EXPECT_EQ(BusyMessage(429, nullptr), "exchange busy after 5 tries: HTTP 429");
  EXPECT_EQ(BusyPause(1), 500ms);
  EXPECT_EQ(BusyPause(4), 4s);
}

}  // namespace
}  // namespace dravo::exchange
