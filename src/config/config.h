// The configuration of one Core: the environment's section of the JSON
// configuration file, and the Redis and connection settings read from it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "diag/error.h"
#include "json/document.h"

namespace dravo::config {

struct RedisConfig {
  std::string Url;  // host:port, or redis://[user:password@]host[:port][/db]
  std::string Password;
  int64_t Index = 0;
};

struct ConnectConfig {
  std::string LoginSubUrl;
  std::string WsPrivateBaseUrl;
  std::string WsPublicBaseUrl;
  std::string RestBaseUrl;
};

// Where the configuration file is looked for, in order: the first file that
// can be read is used, whether or not it decodes.
inline const std::vector<std::string> kConfigPaths = {"/app/json/basicConfig.json",
                                                      "configs/basicConfig.json"};

struct MyConfig {
  std::string Env;
  std::shared_ptr<const json::Document> Config;  // the environment's section
  std::shared_ptr<const RedisConfig> RedisConf;
  std::shared_ptr<const ConnectConfig> ConnectConf;
  std::string Path;         // the file read, when one could be
  bool HasSection = false;  // the file holds a section named by APP_ENV

  // Loads the section named by APP_ENV. Prints "err2:" and returns the error
  // when no file can be read or the text read is not JSON.
  Err Init(const std::vector<std::string>& paths = kConfigPaths);
};

}  // namespace dravo::config
