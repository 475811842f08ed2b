// The start line and the start-up warnings on standard error: what dravo
// runs with, and what is almost always a mistake in it. They never name a
// password, a key, a secret or a passphrase.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dravo::app {

// What the start line reports, gathered after the configuration is read.
struct StartFacts {
  std::string env;              // APP_ENV
  std::string instance;         // DRAVO_INSTANCE, else the host name
  bool leads_by_lease = false;  // DRAVO_LEADER: lease, else always
  std::string config_path;      // the file read, as an absolute path
  bool has_section = false;     // it holds a section named by APP_ENV
  std::string redis_address;    // the address the client uses
  bool redis_tls = false;       // rediss://
  int64_t redis_db = 0;
  std::string redis_user;                    // empty: none
  std::vector<std::string> redis_sentinels;  // empty: no sentinels
  std::string redis_master;                  // the master group's name, with sentinels
  bool redis_sentinel_tls = false;
  std::string exchange_base;  // restBaseUrl
  std::string collector;      // DRAVO_FluentBitUrl
  bool candle_storage = false;
  std::string metrics;  // DRAVO_METRICS_ADDR; empty: off
};

// One line such as (user information in an address shown as "(hidden)@")
//   dravo v1.2 starting: env=demoEnv instance=collector-1 leader=lease
//   config=/usr/local/etc/dravo/configs/basicConfig.json redis=127.0.0.1:6379
//   redis-db=0 redis-user=(none) exchange=https://www.okx.com
//   collector=127.0.0.1:8888 candle-storage=on metrics=127.0.0.1:9464
// where redis= is rediss://host:port over TLS, and with sentinels
// redis+sentinel://host:port,host:port/master (rediss+sentinel:// for TLS to
// the master) followed by redis-sentinel-tls=on|off.
std::string StartLine(const StartFacts& facts);

// `path` as an absolute path, from the working folder when it is relative;
// empty stays empty.
std::string AbsolutePath(std::string_view path);

// The warnings about the configuration: no section for APP_ENV, an empty or
// malformed collector address.
std::vector<std::string> ConfigWarnings(const StartFacts& facts);

// The warning for an exchange that answered the server-time call with an
// error code, or nothing when the code is "0", empty, or absent.
std::optional<std::string> ServerTimeWarning(std::string_view code, std::string_view msg);

// The warning for a Redis that did not answer at start.
std::string RedisWarning(std::string_view address, std::string_view error);

}  // namespace dravo::app
