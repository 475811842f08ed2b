// Loading the configuration file and building the settings of one section.
#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "config/env_setting.h"
#include "diag/line.h"

namespace dravo::config {

namespace {

// The system's text for an errno value, in the lower case of the rest of a message.
std::string ErrnoText(int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
  return reason;
}

// Reads a whole file; the error reads like "open PATH: no such file or
// directory", or "read PATH: is a directory" for a directory, which opens like
// a file but cannot be read as one.
Err ReadWholeFile(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return MakeErr("open " + path + ": " + ErrnoText(errno));
  std::string text;
  char buf[16 * 1024];
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return MakeErr("read " + path + ": " + ErrnoText(err));
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  out = std::move(text);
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
