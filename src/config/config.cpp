// Loading the configuration file and building the settings of one section.
#include "config/config.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "diag/line.h"

namespace dravo::config {

namespace {

std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Reads a whole file; the error reads like "open PATH: no such file or directory".
Err ReadWholeFile(const std::string& path, std::string& out) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::string reason = std::strerror(errno != 0 ? errno : ENOENT);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
    return MakeErr("open " + path + ": " + reason);
  }
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return MakeErr("read " + path + ": input/output error");
  out = ss.str();
  return {};
}

}  // namespace

Err MyConfig::Init(const std::vector<std::string>& paths) {
  std::string env = EnvOrEmpty("APP_ENV");
  std::string text;
  Err read_err = MakeErr("no configuration file");
  for (const auto& path : paths) {
    read_err = ReadWholeFile(path, text);
    if (!read_err) {
      Path = path;
      break;
    }
  }
  if (read_err) {
    diag::Println("err2:", *read_err);
    return read_err;
  }
  auto parsed = json::Parse(text);
  if (parsed.err) {
    diag::Println("err2:", *parsed.err);
    return parsed.err;
  }
  Env = env;
  HasSection = parsed.doc.IsObject() && !parsed.doc.Get(env).IsAbsent();
  auto section = std::make_shared<const json::Document>(parsed.doc.Get(env));
  const json::Document redis = section->Get("redis");
  RedisConf = std::make_shared<const RedisConfig>(RedisConfig{
      redis.Get("url").String(), redis.Get("password").String(), redis.Get("index").Int()});
  const json::Document connect = section->Get("connect");
  ConnectConf = std::make_shared<const ConnectConfig>(
      ConnectConfig{connect.Get("loginSubUrl").String(), connect.Get("wsPrivateBaseUrl").String(),
                    connect.Get("wsPublicBaseUrl").String(), connect.Get("restBaseUrl").String()});
  Config = std::move(section);
  return {};
}

}  // namespace dravo::config
