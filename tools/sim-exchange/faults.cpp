/*
 * Turns two descriptions of a fault into the same Fault struct: ParseFault reads the control API's
 * JSON, FaultFromInstId reads an instrument id. FaultTable keeps faults for later requests, and
 * Take hands a matching request a copy and uses up its count; a fault read from an id needs no
 * table. Both parsers look modes up in kModes. The table's methods share one mutex, so several
 * connections can call them at once.
 */
#include "sim-exchange/faults.h"

#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <charconv>
#include <utility>

namespace dravo::tools::sim {

namespace {

struct ModeInfo {
  FaultMode mode;
  std::string_view name;   // in the control API
  std::string_view token;  // in a FAULT-<TOKEN>-... instrument id (delay and status take numbers)
};

// An empty token marks a mode that cannot be found by token. A new mode needs a row here, or
// ParseFault rejects its name and ModeName gives an empty string.
constexpr std::array<ModeInfo, 11> kModes = {{
    {FaultMode::kDelay, "delay", ""},
    {FaultMode::kHang, "hang", "HANG"},
    {FaultMode::kHangBody, "hang_body", "HANGBODY"},
    {FaultMode::kTruncate, "truncate", "TRUNCATE"},
    {FaultMode::kHtml, "html", "HTML"},
    {FaultMode::kEmpty, "empty", "EMPTY"},
    {FaultMode::kStatus, "status", ""},
    {FaultMode::kWrongShape, "wrong_shape", "SHAPE"},
    {FaultMode::kHuge, "huge", "HUGE"},
    {FaultMode::kRefuse, "refuse", "REFUSE"},
    {FaultMode::kBody, "body", ""},
}};

// Gives nullopt both for an absent key and for a value that is not an integer. Only the second
// sets error, so the caller has to look there to tell them apart.
std::optional<std::int64_t> Integer(const boost::json::object& body, const char* key,
                                    std::string& error) {
  auto it = body.find(key);
  if (it == body.end()) return std::nullopt;
  if (!it->value().is_int64() && !it->value().is_uint64()) {
    error = std::string("\"") + key + "\" must be an integer";
    return std::nullopt;
  }
  return it->value().to_number<std::int64_t>();
}

// The whole text has to be a number: 429 is read, while 429x and an empty text give nullopt.
std::optional<std::int64_t> ReadDigits(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string_view ModeName(FaultMode mode) {
  for (const auto& info : kModes) {
    if (info.mode == mode) return info.name;
  }
  return "";
}

// The caller passes error empty, because a non-empty error after the integer fields is what marks
// a failure. Keys the body leaves out keep the defaults of Fault.
std::optional<Fault> ParseFault(const boost::json::value& body, std::string& error) {
  if (!body.is_object()) {
    error = "the fault must be a JSON object";
    return std::nullopt;
  }
  const auto& object = body.as_object();
  Fault fault;
  auto mode = object.find("mode");
  const ModeInfo* info = nullptr;
  if (mode != object.end() && mode->value().is_string()) {
    for (const auto& candidate : kModes) {
      if (candidate.name == mode->value().as_string()) info = &candidate;
    }
  }
  if (info == nullptr) {
    error =
        "\"mode\" must be one of delay, hang, hang_body, truncate, html, empty, status, "
        "wrong_shape, huge, refuse";
    return std::nullopt;
  }
  fault.mode = info->mode;
  for (auto [key, field] :
       {std::pair{"path", &fault.path}, std::pair{"instId", &fault.inst_id},
        std::pair{"body", &fault.body}, std::pair{"content_type", &fault.content_type}}) {
    auto it = object.find(key);
    if (it == object.end()) continue;
    if (!it->value().is_string()) {
      error = std::string("\"") + key + "\" must be a string";
      return std::nullopt;
    }
    *field = std::string(it->value().as_string());
  }
  if (auto ms = Integer(object, "ms", error)) fault.ms = *ms;
  if (auto status = Integer(object, "status", error)) fault.status = static_cast<unsigned>(*status);
  if (auto bytes = Integer(object, "bytes", error)) fault.bytes = *bytes;
  if (auto count = Integer(object, "count", error)) fault.remaining = *count;
  // The four reads above do not stop at a bad value; if several are bad, error names the last one.
  if (!error.empty()) return std::nullopt;
  // An absent status is still 0 here, so mode status without a status is refused too.
  if (fault.mode == FaultMode::kStatus && (fault.status < 100 || fault.status > 599)) {
    error = "mode \"status\" needs \"status\" between 100 and 599";
    return std::nullopt;
  }
  // An absent count leaves remaining at -1, which passes; a count of 0 would be a fault with no
  // use left.
  if (fault.ms < 0 || fault.bytes < 0 || fault.remaining == 0 || fault.remaining < -1) {
    error = "\"ms\" and \"bytes\" must not be negative, \"count\" must be positive";
    return std::nullopt;
  }
  return fault;
}

std::optional<Fault> FaultFromInstId(std::string_view inst_id) {
  constexpr std::string_view kPrefix = "FAULT-";
  if (inst_id.rfind(kPrefix, 0) != 0) return std::nullopt;
  std::string_view token = inst_id.substr(kPrefix.size());
  token = token.substr(0, token.find('-'));
  Fault fault;
  if (auto status = ReadDigits(token)) {  // FAULT-429-USDT, FAULT-500-USDT
    if (*status < 100 || *status > 599) return std::nullopt;
    fault.mode = FaultMode::kStatus;
    fault.status = static_cast<unsigned>(*status);
    return fault;
  }
  // The mode is not set because a new Fault starts as kDelay. DELAY1500 leaves 1500 after its five
  // letters; DELAY alone leaves nothing to read and names no fault.
  if (token.rfind("DELAY", 0) == 0) {  // FAULT-DELAY1500-USDT
    auto ms = ReadDigits(token.substr(5));
    if (!ms) return std::nullopt;
    fault.ms = *ms;
    return fault;
  }
  for (const auto& info : kModes) {
    // Without the check for an empty token, FAULT--USDT would match the delay row.
    if (!info.token.empty() && info.token == token) {
      fault.mode = info.mode;
      return fault;
    }
  }
  return std::nullopt;
}

boost::json::object FaultJson(const Fault& fault) {
  boost::json::object out;
  out["id"] = fault.id;
  out["mode"] = ModeName(fault.mode);
  out["path"] = fault.path;
  out["instId"] = fault.inst_id;
  out["ms"] = fault.ms;
  out["status"] = fault.status;
  out["bytes"] = fault.bytes;
  out["body"] = fault.body;
  out["content_type"] = fault.content_type;
  out["remaining"] = fault.remaining;
  return out;
}

std::int64_t FaultTable::Add(Fault fault) {
  std::lock_guard lock(mutex_);
  // Clear does not reset next_id_, so ids keep rising over the table's life.
  fault.id = next_id_++;
  faults_.push_back(fault);
  return fault.id;
}

// Faults are tried in the order they were added, so an earlier one hides a later one for the same
// request until it is used up.
std::optional<Fault> FaultTable::Take(const std::string& path, const std::string& inst_id) {
  std::lock_guard lock(mutex_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!it->path.empty() && it->path != path) continue;
    if (!it->inst_id.empty() && it->inst_id != inst_id) continue;
    // Copied before the count changes, since erase destroys the element. With a count of 2 the
    // first call leaves 1 and the second removes the fault; -1 is not counted down.
    Fault taken = *it;
    if (it->remaining > 0 && --it->remaining == 0) faults_.erase(it);
    return taken;
  }
  return std::nullopt;
}

boost::json::array FaultTable::List() {
  std::lock_guard lock(mutex_);
  boost::json::array out;
  for (const auto& fault : faults_) out.push_back(FaultJson(fault));
  return out;
}

void FaultTable::Clear() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

}  // namespace dravo::tools::sim
