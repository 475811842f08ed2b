// Reading the process-wide settings with their defaults and ranges.
#include "app/run_settings.h"

#include "candle/taken_requests.h"
#include "config/env_setting.h"
#include "config/instance.h"
#include "exchange/fetch_gate.h"

namespace dravo::app {

namespace {

constexpr int64_t kDefaultStopSeconds = 10;

}  // namespace

// The settings are read one after another and the first error returns at once, so the members
// after the bad one still hold their initial values. A caller may use the settings only when the
// error is empty.
std::pair<RunSettings, Err> ReadRunSettings() {
  RunSettings s;
  Err err;
  std::tie(s.instance, err) = config::InstanceName();
  if (err) return {s, err};
  std::tie(s.backlog, err) =
      config::WholeSetting("DRAVO_QUEUE_BACKLOG", candle::kDefaultBacklog, 1, 1000000);
  if (err) return {s, err};
  std::tie(s.max_request_bytes, err) = config::WholeSetting(
      "DRAVO_MAX_REQUEST_BYTES", candle::kDefaultMaxRequestBytes, 256, 1 << 20);
  if (err) return {s, err};
  // Read as a plain integer first: std::chrono::seconds has no implicit conversion from one, so
  // std::tie could not assign to s.stop directly.
  int64_t stop_seconds = 0;
  std::tie(stop_seconds, err) =
      config::WholeSetting("DRAVO_STOP_SECONDS", kDefaultStopSeconds, 0, 3600);
  if (err) return {s, err};
  s.stop = std::chrono::seconds(stop_seconds);
  std::tie(s.fetch_rate, err) =
      config::DecimalSetting("DRAVO_FETCH_RATE", exchange::kDefaultFetchRate, 0, 1000);
  if (err) return {s, err};
  // No check follows this last read, since its error, set or empty, is returned as it is.
  std::tie(s.leadership, err) = lease::ReadSettings();
  return {s, err};
}

}  // namespace dravo::app
