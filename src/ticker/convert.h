// Number conversions of loosely typed values, used to normalise the texts of
// the exchange's answers. A value that does not convert gives 0, silently.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

namespace dravo::ticker {

// A value of any type as the conversions see it: a text, a 64-bit float, a
// signed 64-bit integer, or one of another type (a flag stands for those).
using AnyValue = std::variant<std::string_view, double, std::int64_t, bool>;

// A text is read as a decimal floating-point number: an optional sign, digits
// with an optional point (5, 5., .5, -1.25) and an optional exponent (1e-7).
// Anything else, and a number beyond the range of a double, gives 0, so the
// result is always finite. A double is returned as it is, an integer as the
// nearest double; any other type gives 0.
double ToFloat64(AnyValue v);

// A text is read as a signed base-10 integer (an optional sign and digits),
// clamped to the int64 range when it lies beyond; anything else gives 0. A
// double is truncated toward zero (NaN gives 0, a value beyond the range is
// clamped). An integer, and any other type, gives 0.
std::int64_t ToInt64(AnyValue v);

}  // namespace dravo::ticker
