// The metrics and health endpoint: a small HTTP/1.1 server on the event loop
// answering GET /metrics (the text exposition), /healthz (the loop turns) and
// /readyz (a check given by the caller). It holds kMaxEndpointConnections at
// most and reads small requests only; a request's head must come within 2 s,
// and when every connection is taken, the one that has waited longest for a
// request (an idle kept connection, a slow sender) is closed to make room, so
// slow or idle clients never lock a health probe out.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/runtime.h"

namespace dravo::ops {

// Connections held at once: two scrapers, probes and someone with curl fit
// beside as many slow ones; each holds at most a 9 KiB buffer.
inline constexpr int kMaxEndpointConnections = 16;

// Why the process is not ready, or nothing when it is.
using ReadinessCheck = std::function<Task<std::optional<std::string>>()>;

// "host:port" with an IPv4 address, a bracketed IPv6 address or localhost,
// and a port from 1 to 65535; otherwise the reason it is not one.
std::variant<boost::asio::ip::tcp::endpoint, std::string> ParseListenAddress(std::string_view text);

// What a request gets: status, content type and body.
struct Answer {
  unsigned status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};
// Whether the answer to this request needs the readiness check.
bool AsksReadiness(std::string_view method, std::string_view target);
// The answer to a request; `not_ready` (the check's outcome) is looked at
// only when AsksReadiness. The query of the target is ignored.
Answer Route(std::string_view method, std::string_view target,
             const std::optional<std::string>& not_ready);

class MetricsServer {
 public:
  // Binds and listens at once, so a bad or busy address is a start-up error
  // (returned as its text); serving starts with Serve.
  static std::variant<std::unique_ptr<MetricsServer>, std::string> Listen(std::string_view address,
                                                                          ReadinessCheck readiness);
  ~MetricsServer();

  // Accepts and serves connections until cancelled (the connections end with
  // it) or until the server is destroyed.
  Task<void> Serve();
  // Where it listens.
  boost::asio::ip::tcp::endpoint local_endpoint() const;

  struct State;

 private:
  explicit MetricsServer(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace dravo::ops
