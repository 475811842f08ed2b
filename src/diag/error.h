// Errors as values: an operation returns its result together with an Err,
// which is absent on success and otherwise carries the message text.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace dravo {

struct Error {
  std::string message;
};

using Err = std::optional<Error>;

inline Err MakeErr(std::string message) { return Error{std::move(message)}; }

}  // namespace dravo
