// Reading the decimal texts of candle rows into numbers. The error messages
// keep the wording that readers of this log format already know:
//   strconv.ParseInt: parsing "abc": invalid syntax
//   strconv.ParseFloat: parsing "1e999": value out of range
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "diag/error.h"

namespace dravo::candle {

struct IntReading {
  int64_t value = 0;  // the nearest 64-bit value when out of range, else 0 on error
  Err err;
};

struct FloatReading {
  double value = 0;  // +-Inf when out of range, 0 on a syntax error
  Err err;
};

// A 64-bit signed integer in decimal with an optional + or - sign.
IntReading ParseInt64(std::string_view text);

// A 64-bit float in decimal notation (digits with an optional point and
// exponent, optional sign), or one of the names inf, infinity (optionally
// signed) and nan, in any letter case. A magnitude too small to hold reads
// as zero without error.
FloatReading ParseFloat64(std::string_view text);

}  // namespace dravo::candle
