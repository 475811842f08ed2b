// What the substitute exchange was asked: every exchange request it received (control
// requests excluded), kept in memory for GET /_sim/requests and optionally appended to a
// JSON-lines file, and the connection and request counters of GET /_sim/stats.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "common/json_lines.h"

namespace dravo::tools::sim {

struct RequestRecord {
  std::uint64_t connection = 0;
  std::string method;
  std::string target;           // raw bytes as received
  boost::json::object headers;  // names as received; repeated names joined with ", "
  std::string body;
  std::int64_t time_ms = 0;
  unsigned status = 0;  // 0 when no answer head was sent (hang, refuse)
  std::string fault;    // mode name, empty when none applied
  std::string auth;     // "none" (unsigned), "ok", or the failure code
};

class Recorder {
 public:
  // Oldest records are dropped beyond this many, so a long demo run stays bounded.
  static constexpr std::size_t kMaxRecords = 20000;

  JsonLineFile& log() { return log_; }

  // Counts the connection once per reset epoch: `epoch` is the connection's own marker.
  void NoteConnection(std::uint64_t& epoch);
  void Add(const RequestRecord& record);
  boost::json::array Requests();
  boost::json::object Stats(std::uint64_t accepted);
  void Reset();

 private:
  std::mutex mutex_;
  std::deque<boost::json::object> records_;
  std::uint64_t epoch_ = 1;
  std::uint64_t connections_ = 0;
  std::uint64_t requests_ = 0;
  std::uint64_t seq_ = 0;
  JsonLineFile log_;
};

}  // namespace dravo::tools::sim
