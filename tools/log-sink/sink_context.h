// What every connection thread of the log sink shares: the answer mode, the output file
// and the counters.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_lines.h"

namespace dravo::tools::sink {

enum class Mode { kOk, kFail500, kStall };

std::optional<Mode> ParseMode(std::string_view text);  // "ok", "500", "stall"
std::string_view ModeName(Mode mode);

struct SinkContext {
  std::atomic<Mode> mode{Mode::kOk};
  std::chrono::milliseconds idle_timeout{10'000};
  JsonLineFile out;
  std::atomic<std::uint64_t> connections{0};  // that carried at least one post
  std::atomic<std::uint64_t> requests{0};     // recorded requests
};

}  // namespace dravo::tools::sink
