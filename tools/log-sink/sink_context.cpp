/*
 * Maps each answer mode to its control text and back; matching is exact, so "OK" or an empty text
 * gives nullopt.
 */
#include "log-sink/sink_context.h"

namespace dravo::tools::sink {

std::optional<Mode> ParseMode(std::string_view text) {
  if (text == "ok") return Mode::kOk;
  if (text == "500") return Mode::kFail500;
  if (text == "stall") return Mode::kStall;
  return std::nullopt;
}

std::string_view ModeName(Mode mode) {
  switch (mode) {
    case Mode::kOk:
      return "ok";
    case Mode::kFail500:
      return "500";
    case Mode::kStall:
      return "stall";
  }
  return "";
}

}  // namespace dravo::tools::sink
