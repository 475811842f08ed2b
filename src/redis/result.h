// What a Redis command gives back to its caller: a value together with an Err,
// and the two parts of a popped list element.
#pragma once

#include <string>

#include "diag/error.h"

namespace dravo::redis {

// `value` is meaningful only when `err` is absent.
template <class T>
struct Result {
  T value{};
  Err err;
};

}  // namespace dravo::redis
