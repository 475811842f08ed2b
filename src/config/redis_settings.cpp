// Reading and checking the Redis settings.
#include "config/redis_settings.h"

#include "config/env_setting.h"
#include "redis/address.h"
#include "redis/server_url.h"
#include "redis/tls_context.h"

namespace dravo::config {

namespace {

using Read = std::pair<redis::ServerConfig, Err>;

// A failed read hands back a default-built config beside its error, so settings filled in up to
// then never reach the caller.
Read Bad(std::string message) { return {{}, MakeErr(std::move(message))}; }

// The setting the address came from, as an error names it.
std::string AddressSetting(const MyConfig& config, bool from_environment) {
  if (from_environment) return "REDIS_URL";
  return "the redis url of section \"" + config.Env + "\" in " +
         (config.Path.empty() ? std::string("the configuration file") : config.Path);
}

// "host:port,host:port": every entry must read as an address.
std::pair<std::vector<std::string>, Err> ReadSentinels(const std::string& text) {
  std::vector<std::string> sentinels;
  size_t start = 0;
  // The bound is <= so that text ending in a comma still yields its empty last entry, which is
  // parsed like the others. For "a:1,b:2" (7 bytes) entries start at 0 and 4; the last sets start
  // to 8 and ends the loop.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string entry = text.substr(start, end - start);
    auto parsed = redis::ParseAddress(entry);
    if (parsed.err) {
      // Only entries that parsed are in the list, so its size plus one is the position of the bad
      // entry, counted from 1.
      return {{},
              MakeErr("DRAVO_REDIS_SENTINELS: entry " + std::to_string(sentinels.size() + 1) +
                      " cannot be read (host:port[,host:port...]): " + parsed.err->message)};
    }
    sentinels.push_back(std::move(entry));
    start = end + 1;
  }
  return {std::move(sentinels), std::nullopt};
}

// Sentinel use takes both the list and the master's name: with neither, server.sentinel stays
// unset and the other sentinel variables are not looked at. It is assigned only after every check
// has passed.
Err ReadSentinelSettings(redis::ServerConfig& server) {
  const std::string sentinels = EnvOrEmpty("DRAVO_REDIS_SENTINELS");
  const std::string master = EnvOrEmpty("DRAVO_REDIS_MASTER");
  if (sentinels.empty() && master.empty()) return std::nullopt;
  if (sentinels.empty()) return MakeErr("DRAVO_REDIS_MASTER: set without DRAVO_REDIS_SENTINELS");
  if (master.empty()) {
    return MakeErr("DRAVO_REDIS_SENTINELS: set without DRAVO_REDIS_MASTER, the master's name");
  }
  if (master.find_first_of(" \t\r\n") != std::string::npos) {
    return MakeErr("DRAVO_REDIS_MASTER: a master's name has no spaces");
  }
  auto [list, bad] = ReadSentinels(sentinels);
  if (bad) return bad;
  redis::SentinelConfig sentinel;
  sentinel.sentinels = std::move(list);
  sentinel.master = master;
  sentinel.password = EnvOrEmpty("DRAVO_REDIS_SENTINEL_PASSWORD");
  const std::string tls = EnvOrEmpty("DRAVO_REDIS_SENTINEL_TLS");
  if (tls.empty()) {
    // Unset follows the server's own TLS choice, so the address must have been parsed into
    // `server` before this runs.
    sentinel.tls = server.tls;
  } else if (tls == "on" || tls == "off") {
    sentinel.tls = tls == "on";
  } else {
    return MakeErr("DRAVO_REDIS_SENTINEL_TLS: must be \"on\" or \"off\", not \"" + tls + "\"");
  }
  server.sentinel = std::move(sentinel);
  return std::nullopt;
}

std::string TlsSetting(redis::TlsFile file) {
  switch (file) {
    case redis::TlsFile::kCa:
      return "DRAVO_REDIS_CA_FILE";
    case redis::TlsFile::kTrustStore:
      return "SSL_CERT_FILE";
    case redis::TlsFile::kCert:
      return "DRAVO_REDIS_CERT_FILE";
    case redis::TlsFile::kKey:
      return "DRAVO_REDIS_KEY_FILE";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new one is not handled.
  return "DRAVO_REDIS_CA_FILE";
}

Err ReadTlsSettings(redis::ServerConfig& server) {
  redis::TlsFiles& files = server.tls_files;
  files.ca_file = EnvOrEmpty("DRAVO_REDIS_CA_FILE");
  files.cert_file = EnvOrEmpty("DRAVO_REDIS_CERT_FILE");
  files.key_file = EnvOrEmpty("DRAVO_REDIS_KEY_FILE");
  // True when exactly one of the two is set: a certificate and its key come together or not at
  // all.
  if (files.cert_file.empty() != files.key_file.empty()) {
    return MakeErr(files.cert_file.empty()
                       ? "DRAVO_REDIS_KEY_FILE: set without DRAVO_REDIS_CERT_FILE"
                       : "DRAVO_REDIS_CERT_FILE: set without DRAVO_REDIS_KEY_FILE");
  }
  const bool used = server.tls || (server.sentinel && server.sentinel->tls);
  if (!used) {
    // The key needs no test of its own: after the pair check above it is set exactly when the
    // certificate is.
    if (!files.ca_file.empty() || !files.cert_file.empty()) {
      return MakeErr(
          std::string(files.ca_file.empty() ? "DRAVO_REDIS_CERT_FILE" : "DRAVO_REDIS_CA_FILE") +
          ": set, but nothing connects to Redis with TLS (the address is not "
          "rediss://)");
    }
    return std::nullopt;
  }
  // The context is built only to find out now whether the files work, and is dropped on return;
  // `server` keeps just the paths.
  redis::TlsContext made = redis::MakeTlsContext(files);
  if (made.failure) {
    return MakeErr(TlsSetting(made.failure->file) + ": " + made.failure->message);
  }
  return std::nullopt;
}

}  // namespace

// REDIS_URL replaces the file's address only: the file's password and index still hold unless the
// address brings its own.
std::pair<redis::ServerConfig, Err> ReadRedisSettings(const MyConfig& config) {
  std::string url;
  std::string password;
  int64_t index = 0;
  if (config.RedisConf) {
    url = config.RedisConf->Url;
    password = config.RedisConf->Password;
    index = config.RedisConf->Index;
  }
  const std::string override_url = EnvOrEmpty("REDIS_URL");
  const bool from_environment = !override_url.empty();
  if (from_environment) url = override_url;

  redis::ServerConfig server;
  server.password = std::move(password);
  // The file's index is checked even when an index in the address is about to replace it.
  if (index < 0 || index > redis::kMaxDatabase) {
    return Bad("the redis index of section \"" + config.Env + "\" in " + config.Path +
               ": not a database from 0 to " + std::to_string(redis::kMaxDatabase));
  }
  server.index = index;
  // An empty address is no error here: server.address keeps its default and the sentinel and TLS
  // settings are still read.
  if (!url.empty()) {
    auto target = redis::ParseServerUrl(url);
    if (target.err) {
      // The address may contain a password, so only its scheme is quoted.
      const std::string scheme = redis::ShownScheme(url);
      return Bad(AddressSetting(config, from_environment) + ": the Redis address " +
                 (scheme.empty() ? "" : "(" + scheme + "...) ") +
                 "cannot be read: " + target.err->message);
    }
    server.address = std::move(target.value.address);
    server.user = target.value.user.value_or("");
    if (target.value.password) server.password = std::move(*target.value.password);
    // With index 3 in the file, an address that names database 5 gives 5, and one that names none
    // leaves 3.
    if (target.value.index) server.index = *target.value.index;
    server.tls = target.value.tls;
  }
  // The order matters: the sentinel settings take over server.tls, and the TLS settings then look
  // at both the server's and the sentinel's choice.
  if (Err bad = ReadSentinelSettings(server)) return {{}, bad};
  if (Err bad = ReadTlsSettings(server)) return {{}, bad};
  return {std::move(server), std::nullopt};
}

}  // namespace dravo::config
