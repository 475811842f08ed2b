// How a 64-bit float is written as a JSON number in the records this system produces.
#pragma once

#include <string>

namespace dravo::json {

// Appends the shortest decimal text that reads back as the same value: plain
// notation for magnitudes from 1e-6 up to below 1e21 and for zero (4.5, 100,
// 0.000001, -0), exponent notation outside with a sign and no leading zeros in
// the exponent (1.2e-7, 1.5e+21). Returns false, appending nothing, for
// infinities and NaN, which JSON cannot hold.
bool AppendFloat(std::string& out, double v);

}  // namespace dravo::json
