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

// Walks the PATH entries from left to right and takes the first that holds redis-server, with a
// fixed path as the last resort.
std::string ServerPath() {
  if (const char* path = std::getenv("PATH")) {
    std::string dirs(path);
    size_t start = 0;
    // With PATH "/a:/b" the entries start at 0 and 3. The last one has no colon, so its end
    // becomes the size, 5, and start moves to 6, which ends the loop.
    while (start <= dirs.size()) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      auto candidate = std::filesystem::path(dirs.substr(start, end - start)) / "redis-server";
      // An empty entry, as in "/a::/b", is skipped; otherwise it would become a relative path
      // looked up in the current folder.
      if (end > start && std::filesystem::exists(candidate)) return candidate.string();
      start = end + 1;
    }
  }
  return "/usr/bin/redis-server";
}

// Calls itself for array items, so a nested array is flattened: its items are joined by the same
// line break and the nesting does not show in the text. Strings are built from pointer and length,
// which keeps NUL bytes.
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
  // The arrays only point into `args`, which outlives the call. The explicit lengths let an
  // argument hold spaces or NUL bytes.
  for (const auto& a : args) {
    argv.push_back(a.data());
    argvlen.push_back(a.size());
  }
  auto* reply = static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(args.size()), argv.data(), argvlen.data()));
  // A null reply means the connection itself failed, and the reason is kept in the context, so it
  // is read before the caller frees that.
  if (reply == nullptr) return "(connection error) " + std::string(c->errstr);
  std::string text = ReplyText(reply);
  freeReplyObject(reply);
  return text;
}

}  // namespace

RedisServer::RedisServer(std::string password)
    : RedisServer(std::move(password), "127.0.0.1", {}) {}

// password_ is computed from options_, which works because options_ is declared, and so
// initialized, first.
RedisServer::RedisServer(RedisServerOptions options)
    : options_(std::move(options)),
      // What Cli authenticates with: a sentinel's own password, else the server's.
      password_(options_.sentinel_of != 0 ? options_.sentinel_password : options_.password),
      dir_(MakeTempDir()) {
  LaunchOnAFreePort();
}

RedisServer::RedisServer(std::string password, std::string host, std::vector<std::string> launcher)
    : password_(std::move(password)),
      host_(std::move(host)),
      launcher_(std::move(launcher)),
      dir_(MakeTempDir()) {
  LaunchOnAFreePort();
}

// The constructor has already started a server without the append-only file. It is stopped, its
// folder emptied, and the server launched again on the port found the first time, now with
// durable_ set.
std::unique_ptr<RedisServer> RedisServer::Durable() {
  auto server = std::make_unique<RedisServer>();
  server->Stop();
  std::filesystem::remove_all(server->dir_);
  std::filesystem::create_directories(server->dir_);
  server->durable_ = true;
  server->Start();
  return server;
}

// The server must be gone before its folder is removed. The error_code overload keeps a failed
// removal from throwing out of the destructor.
RedisServer::~RedisServer() {
  Stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void RedisServer::Stop() {
  if (process_) process_->Kill();
  process_.reset();
}

// Does nothing while a server is held. port_ is left as it was, so clients find the restarted
// server at the old address.
void RedisServer::Start() {
  if (!process_) Launch();
}

void RedisServer::LaunchOnAFreePort() {
  // A port found free can be taken before the server binds it: try a few.
  for (int attempt = 0; attempt < 3 && !process_; attempt++) {
    port_ = FreeLoopbackPort();
    try {
      Launch();
    } catch (const std::runtime_error&) {
      // The first two failures lead to another port; the third reaches whoever constructs the
      // server.
      if (attempt == 2) throw;
    }
  }
}

// Assembles the command as launcher, server path, configuration file for a sentinel, then options,
// and keeps the child only once it answers PING.
void RedisServer::Launch() {
  std::vector<std::string> server{ServerPath()};
  std::vector<std::string> listen{"--port", std::to_string(port_)};
  // Port 0 switches the plain listener off, so port_ then accepts TLS alone. tls-replication makes
  // a replica use TLS towards its master as well.
  if (options_.tls) {
    const RedisTls& tls = *options_.tls;
    listen = {"--port",
              "0",
              "--tls-port",
              std::to_string(port_),
              "--tls-cert-file",
              tls.cert_file,
              "--tls-key-file",
              tls.key_file,
              "--tls-ca-cert-file",
              tls.ca_file,
              "--tls-auth-clients",
              tls.require_client_cert ? "yes" : "no",
              "--tls-replication",
              "yes"};
  }
  if (options_.sentinel_of != 0) {
    // A sentinel rewrites its configuration file: each gets its own.
    const std::string conf = dir_ + "/sentinel.conf";
    const std::string& name = options_.sentinel_master;
    // The monitor line must come first, since the later lines refer to the group by the name it
    // defines.
    std::string text =
        "sentinel monitor " + name + " 127.0.0.1 " + std::to_string(options_.sentinel_of) + " 2\n";
    text += "sentinel down-after-milliseconds " + name + " " +
            std::to_string(options_.down_after.count()) + "\n";
    text += "sentinel failover-timeout " + name + " " +
            std::to_string(options_.failover_timeout.count()) + "\n";
    // auth-pass is what the sentinel presents to the monitored servers. sentinel_password is
    // separate: it guards this sentinel and is also what it presents to its fellow sentinels.
    if (!options_.password.empty()) {
      text += "sentinel auth-pass " + name + " " + options_.password + "\n";
    }
    if (!options_.sentinel_password.empty()) {
      text += "requirepass " + options_.sentinel_password + "\n";
      text += "sentinel sentinel-pass " + options_.sentinel_password + "\n";
    }
    WriteFile(conf, text);
    // redis-server takes a configuration file only as its first argument, so this goes in before
    // the options below.
    server.insert(server.end(), {conf, "--sentinel"});
  } else {
    // The empty save value turns snapshots off. The appendfsync setting has an effect only when
    // the append-only file is on.
    server.insert(server.end(), {"--save", "", "--appendonly", durable_ ? "yes" : "no",
                                 "--appendfsync", "always"});
    if (!password_.empty()) server.insert(server.end(), {"--requirepass", password_});
  }
  server.insert(server.end(), {"--bind", host_, "--dir", dir_});
  server.insert(server.end(), listen.begin(), listen.end());
  // The replica presents its own password to the master, so both have to be set up with the same
  // one.
  if (options_.replica_of != 0) {
    server.insert(server.end(), {"--replicaof", "127.0.0.1", std::to_string(options_.replica_of)});
    if (!password_.empty()) server.insert(server.end(), {"--masterauth", password_});
  }
  std::vector<std::string> argv = launcher_;
  argv.insert(argv.end(), server.begin(), server.end());
  // Without a password the server takes only loopback clients unless told otherwise.
  if (host_ != "127.0.0.1") argv.insert(argv.end(), {"--protected-mode", "no"});
  std::string log = dir_ + "/redis.log";
  auto process = std::make_unique<ChildProcess>(argv, std::vector<std::string>{}, log, log);
  // The wait also ends when the child exits, for example because its port was taken, so Running is
  // asked again to tell an answer from an exit. Until the port opens, Cli returns an error text,
  // which simply means another try.
  bool up = WaitFor([&] { return !process->Running() || Cli({"PING"}) == "PONG"; }, 10s) &&
            process->Running();
  if (!up) throw std::runtime_error("redis-server did not start: " + ReadFile(log));
  // Stored only after a successful start, so a failed Launch leaves process_ empty and Start or
  // the next attempt can launch again.
  process_ = std::move(process);
}

std::string RedisServer::CliOverTls(const std::vector<std::string>& args, int db) const {
  const RedisTls& tls = *options_.tls;
  const std::string& trusted = tls.cli_ca_file.empty() ? tls.ca_file : tls.cli_ca_file;
  std::vector<std::string> argv{
      "/usr/bin/redis-cli", "--tls", "--cacert", trusted, "-h", host_, "-p", std::to_string(port_)};
  if (!tls.cli_cert_file.empty()) {
    argv.insert(argv.end(), {"--cert", tls.cli_cert_file, "--key", tls.cli_key_file});
  }
  if (!password_.empty()) argv.insert(argv.end(), {"-a", password_, "--no-auth-warning"});
  if (db != 0) argv.insert(argv.end(), {"-n", std::to_string(db)});
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string out = dir_ + "/cli.out";
  std::filesystem::remove(out);  // the child appends to it
  ChildProcess cli(argv, {}, out, out);
  if (cli.Wait(10s) != 0) return "(connection error) " + ReadFile(out);
  // redis-cli ends its output with a line break, so "PONG\n" must become "PONG" to compare equal
  // in Launch. Line breaks at the end of the reply itself are lost too.
  std::string text = ReadFile(out);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string RedisServer::Cli(const std::vector<std::string>& args, int db) const {
  if (options_.tls) return CliOverTls(args, db);
  // Two seconds bound the connect and, set again below, the wait for a reply, so a silent server
  // yields an error text instead of blocking the test.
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
    // `greeting` is empty when no step was needed and "OK" when the last one succeeded. Anything
    // else is the error of AUTH or SELECT, which is returned in place of the command's reply.
    if (greeting.empty() || greeting == "OK") {
      if (db != 0) greeting = Run(c, {"SELECT", std::to_string(db)});
    }
    text = greeting.empty() || greeting == "OK" ? Run(c, args) : greeting;
  }
  redisFree(c);
  return text;
}

}  // namespace dravo::testing
