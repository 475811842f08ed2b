// The Redis settings of a Core, read and checked together: the address
// (REDIS_URL, else the configuration file's "url"), the password and
// database, TLS (rediss:// and the DRAVO_REDIS_*_FILE variables) and the
// sentinels (DRAVO_REDIS_SENTINELS, DRAVO_REDIS_MASTER, ...). A value that
// cannot be used is an error that names its setting and never repeats a
// text that may hold a password.
#pragma once

#include <string>
#include <utility>

#include "config/config.h"
#include "diag/error.h"
#include "redis/client.h"

namespace dravo::config {

// The settings a client of `config` connects with (`config` may be one that
// did not load: then only the environment counts).
std::pair<redis::ServerConfig, Err> ReadRedisSettings(const MyConfig& config);

}  // namespace dravo::config
