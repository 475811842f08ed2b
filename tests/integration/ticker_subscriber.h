// A Redis subscriber for tests: PSUBSCRIBE on a plain blocking connection. The
// messages wait in the socket while the loop runs the code under test, and the
// test reads them afterwards, channel and payload byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "support/servers.h"

namespace dravo::testing {

class PatternSubscriber {
 public:
  struct Message {
    std::string channel;
    std::string payload;
  };

  PatternSubscriber(int port, const std::string& pattern) : connection_(port) {
    connection_.Send("*2\r\n$10\r\nPSUBSCRIBE\r\n$" + std::to_string(pattern.size()) + "\r\n" +
                     pattern + "\r\n");
    connection_.ReadUntil([](const std::string& got) { return Parse(got).size() >= 1; },
                          std::chrono::seconds(5));
    auto pushes = Parse(connection_.received());
    EXPECT_TRUE(!pushes.empty() && pushes[0].size() == 3 && pushes[0][0] == "psubscribe")
        << connection_.received();
  }

  // The messages received so far, after waiting until there are `count` of
  // them or `timeout` passes.
  std::vector<Message> Messages(std::size_t count,
                                std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    connection_.ReadUntil([&](const std::string& got) { return Parse(got).size() >= count + 1; },
                          timeout);
    std::vector<Message> out;
    for (const auto& push : Parse(connection_.received())) {
      if (push.size() == 4 && push[0] == "pmessage") out.push_back({push[2], push[3]});
    }
    return out;
  }

 private:
  // The complete top-level arrays of bulk strings and integers in `bytes`.
  static std::vector<std::vector<std::string>> Parse(const std::string& bytes) {
    std::vector<std::vector<std::string>> out;
    std::size_t at = 0;
    while (auto push = ParseArray(bytes, at)) out.push_back(std::move(*push));
    return out;
  }

  static std::optional<std::string> ReadLine(const std::string& b, std::size_t& at) {
    auto end = b.find("\r\n", at);
    if (end == std::string::npos) return std::nullopt;
    std::string line = b.substr(at, end - at);
    at = end + 2;
    return line;
  }

  static std::optional<std::vector<std::string>> ParseArray(const std::string& b, std::size_t& at) {
    std::size_t pos = at;
    auto head = ReadLine(b, pos);
    if (!head || head->empty() || (*head)[0] != '*') return std::nullopt;
    std::vector<std::string> items;
    for (long n = std::stol(head->substr(1)); n > 0; --n) {
      auto item = ReadLine(b, pos);
      if (!item || item->empty()) return std::nullopt;
      if ((*item)[0] == ':') {
        items.push_back(item->substr(1));
        continue;
      }
      const std::size_t len = std::stoul(item->substr(1));
      if (b.size() < pos + len + 2) return std::nullopt;
      items.push_back(b.substr(pos, len));
      pos += len + 2;
    }
    at = pos;
    return items;
  }

  LoopbackConnection connection_;
};

}  // namespace dravo::testing
