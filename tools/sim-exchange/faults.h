// Fault injection: what a broken exchange can do to an answer, chosen either by the
// control endpoint (a table of faults matched by path and/or instrument, each with an
// optional use count) or by an instrument named "FAULT-<TOKEN>-..." in the query.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dravo::tools::sim {

enum class FaultMode {
  kDelay,       // wait `ms`, then answer normally
  kHang,        // read the request, never answer; hold the connection until the client closes
  kHangBody,    // send the head and half the body, then hold the connection
  kTruncate,    // announce the full Content-Length, send half the body, close
  kHtml,        // an HTML error page (status 502 unless `status` is given)
  kEmpty,       // an empty body (status 200 unless `status` is given)
  kStatus,      // `status` (429, 500, ...) with a valid error envelope
  kWrongShape,  // "data" with the wrong element kind (objects for candles, lists otherwise)
  kHuge,        // a valid answer padded to at least `bytes` bytes (5 MiB unless given)
  kRefuse,      // close the connection without a byte of answer
  kBody,        // `body` as given, with `status` (200) and `content_type` (application/json)
};

struct Fault {
  FaultMode mode = FaultMode::kDelay;
  std::int64_t ms = 0;
  unsigned status = 0;  // 0: the mode's default
  std::int64_t bytes = 5 * 1024 * 1024;
  std::string body;             // for kBody
  std::string content_type;     // for kBody; empty: application/json
  std::string path;             // empty: any path
  std::string inst_id;          // empty: any instrument (or none)
  std::int64_t remaining = -1;  // uses left; -1: until reset
  std::int64_t id = 0;
};

std::string_view ModeName(FaultMode mode);
// The body of POST /_sim/fault: {"mode":..., "path":..., "instId":..., "ms":..., "status":...,
// "bytes":..., "body":..., "content_type":..., "count":...}; the error text when it is not
// acceptable.
std::optional<Fault> ParseFault(const boost::json::value& body, std::string& error);
// The fault an instrument id such as FAULT-HANG-USDT or FAULT-DELAY1500-USDT names.
std::optional<Fault> FaultFromInstId(std::string_view inst_id);
boost::json::object FaultJson(const Fault& fault);

class FaultTable {
 public:
  std::int64_t Add(Fault fault);
  // The first fault that matches, its use counted; nullopt when none does.
  std::optional<Fault> Take(const std::string& path, const std::string& inst_id);
  boost::json::array List();
  void Clear();

 private:
  std::mutex mutex_;
  std::vector<Fault> faults_;
  std::int64_t next_id_ = 1;
};

}  // namespace dravo::tools::sim
