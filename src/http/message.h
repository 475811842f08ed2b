// What one HTTP exchange sends (Request) and what comes back (Response).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "diag/error.h"

namespace dravo::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in this order. An empty value goes out as an empty header rather
  // than being dropped.
  std::vector<Header> headers;
  std::string body;
  // Covers the whole exchange: connecting, sending, waiting, reading the body.
  // Zero means no time-out.
  std::chrono::nanoseconds timeout{0};
  // Close the connection after this exchange instead of returning it to the
  // pool (for peers that answer some requests in a way that spoils the
  // connection, such as a double reply).
  bool forbid_reuse = false;
  // The body is read to its end so the connection can be reused, but none of
  // it is kept.
  bool discard_body = false;
};

// Where an exchange failed: before the final head of the answer had arrived
// (nothing of the answer is usable), or while its body was being read.
enum class Failure { kNone, kSend, kRead };

struct Response {
  using Clock = std::chrono::steady_clock;

  long status = 0;     // 0 until a final head has arrived
  std::string proto;   // "HTTP/1.1", "HTTP/2"
  std::string reason;  // "Created"; HTTP/2 heads carry none
  std::vector<Header> headers;
  std::string body;  // what was read, also when reading failed half-way

  Failure failure = Failure::kNone;
  Err err;

  Clock::time_point started;
  // Set once the final head is complete; always set when failure is kNone or
  // kRead (an exchange that ends without a final head is a send failure).
  std::optional<Clock::time_point> head_at;
  Clock::time_point ended;

  // "201 Created", or "200" when the head had no reason phrase.
  std::string StatusText() const;
};

}  // namespace dravo::http
