// Numeric DRAVO_* settings from the environment: unset or empty gives the
// default; anything else must be a number within the setting's range, or
// the error names the variable, the range and the value found.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "diag/error.h"

namespace dravo::config {

// The variable's text; empty when it is unset.
std::string EnvOrEmpty(const char* name);

// A whole decimal number from `min` to `max`.
std::pair<int64_t, Err> WholeSetting(const char* name, int64_t fallback, int64_t min, int64_t max);

// A decimal number (such as 2.5) from `min` to `max`.
std::pair<double, Err> DecimalSetting(const char* name, double fallback, double min, double max);

}  // namespace dravo::config
