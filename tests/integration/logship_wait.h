// Waiting inside a test task, with the loop running, until the captured
// diagnostic lines hold a text a number of times (the posts of the shipper
// and the snapshots progress only while the loop runs).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "runtime/runtime.h"
#include "support/capture.h"

namespace dravo::testing {

inline std::size_t CountOf(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// True once `needle` occurs at least `count` times; false after `timeout`.
inline Task<bool> WaitForText(const CapturedOutput& out, std::string needle, std::size_t count,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (CountOf(out.Text(), needle) < count) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await runtime::Sleep(std::chrono::milliseconds(5));
  }
  co_return true;
}

}  // namespace dravo::testing
