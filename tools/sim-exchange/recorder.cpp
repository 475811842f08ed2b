/*
 * Keeps recent exchange requests in memory, counts requests and connections, and appends each
 * request to the log. One mutex guards the records and counters; the log is written after its
 * release.
 */
#include "sim-exchange/recorder.h"

#include <boost/algorithm/string/predicate.hpp>

namespace dravo::tools::sim {

namespace {

boost::json::object ToJson(const RequestRecord& r, std::uint64_t seq) {
  boost::json::object out;
  out["seq"] = seq;
  out["connection"] = r.connection;
  out["time_ms"] = r.time_ms;
  out["method"] = r.method;
  out["target"] = r.target;
  out["headers"] = r.headers;
  out["body"] = r.body;
  out["status"] = r.status;
  out["fault"] = r.fault;
  out["auth"] = r.auth;
  return out;
}

}  // namespace

// The caller keeps epoch for its connection. Bringing it level with epoch_ makes the connection
// count once until Reset moves epoch_ on.
void Recorder::NoteConnection(std::uint64_t& epoch) {
  std::lock_guard lock(mutex_);
  if (epoch == epoch_) return;
  epoch = epoch_;
  ++connections_;
}

void Recorder::Add(const RequestRecord& record) {
  boost::json::object json;
  {
    std::lock_guard lock(mutex_);
    ++requests_;
    json = ToJson(record, ++seq_);
    // Stores a copy before the masking below, so the records keep the headers as received.
    records_.push_back(json);
    if (records_.size() > kMaxRecords) records_.pop_front();
  }
  // The file is read by people: the passphrase stays out of it, as a client's own log would.
  for (auto& [name, value] : json["headers"].as_object()) {
    if (boost::algorithm::iequals(name, "OK-ACCESS-PASSPHRASE")) value = "********";
  }
  log_.Append(json);
}

boost::json::array Recorder::Requests() {
  std::lock_guard lock(mutex_);
  return boost::json::array(records_.begin(), records_.end());
}

boost::json::object Recorder::Stats(std::uint64_t accepted) {
  std::lock_guard lock(mutex_);
  boost::json::object out;
  out["connections"] = connections_;
  out["requests"] = requests_;
  out["accepted"] = accepted;
  return out;
}

void Recorder::Reset() {
  std::lock_guard lock(mutex_);
  records_.clear();
  // Lets connections that are still open count again. seq_ is left alone, so sequence numbers keep
  // rising.
  ++epoch_;
  connections_ = 0;
  requests_ = 0;
}

}  // namespace dravo::tools::sim
