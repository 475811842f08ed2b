// A redis-server child process for tests and a blocking one-command helper.
#include "support/redis_server.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace dravo::testing {

namespace {

using namespace std::chrono_literals;

std::string ServerPath() {
  if (const char* path = std::getenv("PATH")) {
    std::string dirs(path);
    size_t start = 0;
    while (start <= dirs.size()) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      auto candidate = std::filesystem::path(dirs.substr(start, end - start)) / "redis-server";
      if (end > start && std::filesystem::exists(candidate)) return candidate.string();
      start = end + 1;
    }
  }
  return "/usr/bin/redis-server";
}

std::string ReplyText(const redisReply* r) {
  switch (r->type) {
    case REDIS_REPLY_INTEGER:
      return std::to_string(r->integer);
    case REDIS_REPLY_NIL:
      return "(nil)";
    case REDIS_REPLY_ERROR:
      return "(error) " + std::string(r->str, r->len);
    case REDIS_REPLY_ARRAY: {
      std::string text;
      for (size_t i = 0; i < r->elements; i++) {
        if (i > 0) text += "\n";
        text += ReplyText(r->element[i]);
      }
      return text;
    }
    default:
      return std::string(r->str, r->len);
  }
}

// One command on an open connection, as text.
std::string Run(redisContext* c, const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> argvlen;
  for (const auto& a : args) {
    argv.push_back(a.data());
    argvlen.push_back(a.size());
  }
  auto* reply = static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(args.size()), argv.data(), argvlen.data()));
  if (reply == nullptr) return "(connection error) " + std::string(c->errstr);
  std::string text = ReplyText(reply);
  freeReplyObject(reply);
  return text;
}

}  // namespace

RedisServer::RedisServer(std::string password)
    : RedisServer(std::move(password), "127.0.0.1", {}) {}

RedisServer::RedisServer(std::string password, std::string host, std::vector<std::string> launcher)
    : password_(std::move(password)),
      host_(std::move(host)),
      launcher_(std::move(launcher)),
      dir_(MakeTempDir()) {
  // A port found free can be taken before the server binds it: try a few.
  for (int attempt = 0; attempt < 3 && !process_; attempt++) {
    port_ = FreeLoopbackPort();
    try {
      Launch();
    } catch (const std::runtime_error&) {
      if (attempt == 2) throw;
    }
  }
}

std::unique_ptr<RedisServer> RedisServer::Durable() {
  auto server = std::make_unique<RedisServer>();
  server->Stop();
  std::filesystem::remove_all(server->dir_);
  std::filesystem::create_directories(server->dir_);
  server->durable_ = true;
  server->Start();
  return server;
}

RedisServer::~RedisServer() {
  Stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void RedisServer::Stop() {
  if (process_) process_->Kill();
  process_.reset();
}

void RedisServer::Start() {
  if (!process_) Launch();
}

void RedisServer::Launch() {
  const std::vector<std::string> server{
      ServerPath(),          "--save", "",       "--appendonly", durable_ ? "yes" : "no",
      "--appendfsync",       "always", "--bind", host_,          "--port",
      std::to_string(port_), "--dir",  dir_};
  std::vector<std::string> argv = launcher_;
  argv.insert(argv.end(), server.begin(), server.end());
  // Without a password the server takes only loopback clients unless told otherwise.
  if (host_ != "127.0.0.1") argv.insert(argv.end(), {"--protected-mode", "no"});
  if (!password_.empty()) {
    argv.push_back("--requirepass");
    argv.push_back(password_);
  }
  std::string log = dir_ + "/redis.log";
  auto process = std::make_unique<ChildProcess>(argv, std::vector<std::string>{}, log, log);
  bool up = WaitFor([&] { return !process->Running() || Cli({"PING"}) == "PONG"; }, 10s) &&
            process->Running();
  if (!up) throw std::runtime_error("redis-server did not start: " + ReadFile(log));
  process_ = std::move(process);
}

std::string RedisServer::Cli(const std::vector<std::string>& args, int db) const {
  timeval timeout{2, 0};
  redisContext* c = redisConnectWithTimeout(host_.c_str(), port_, timeout);
  if (c == nullptr) return "(connection error) out of memory";
  std::string text;
  if (c->err != 0) {
    text = "(connection error) " + std::string(c->errstr);
  } else {
    redisSetTimeout(c, timeout);
    std::string greeting;
    if (!password_.empty()) greeting = Run(c, {"AUTH", password_});
    if (greeting.empty() || greeting == "OK") {
      if (db != 0) greeting = Run(c, {"SELECT", std::to_string(db)});
    }
    text = greeting.empty() || greeting == "OK" ? Run(c, args) : greeting;
  }
  redisFree(c);
  return text;
}

}  // namespace dravo::testing
