// The scripted Redis look-alike: blocking sockets polled in short steps, so
// that every thread notices the stop.
#include "support/scripted_redis_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace dravo::testing {

namespace {

constexpr int kPollMs = 50;

// One command of an array of bulk strings from the front of `buffer`, which
// loses its bytes; false while the command is not whole yet.
bool TakeCommand(std::string& buffer, std::vector<std::string>& command) {
  command.clear();
  size_t at = 0;
  auto line = [&](std::string& out) {
    const size_t end = buffer.find("\r\n", at);
    if (end == std::string::npos) return false;
    out = buffer.substr(at, end - at);
    at = end + 2;
    return true;
  };
  std::string head;
  if (!line(head) || head.empty() || head[0] != '*') return false;
  const long count = std::atol(head.c_str() + 1);
  for (long i = 0; i < count; i++) {
    std::string length;
    if (!line(length) || length.empty() || length[0] != '$') return false;
    const size_t n = static_cast<size_t>(std::atol(length.c_str() + 1));
    if (buffer.size() < at + n + 2) return false;
    command.push_back(buffer.substr(at, n));
    at += n + 2;
  }
  buffer.erase(0, at);
  return true;
}

std::string Bulk(const std::string& text) {
  return "$" + std::to_string(text.size()) + "\r\n" + text + "\r\n";
}

}  // namespace

ScriptedRedisServer::ScriptedRedisServer(Script script) : script_(std::move(script)) {
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("scripted redis: cannot listen on loopback");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

ScriptedRedisServer::~ScriptedRedisServer() {
  stopping_ = true;
  acceptor_.join();
  std::lock_guard lock(threads_mutex_);
  for (auto& t : threads_) t.join();
  close(listener_);
}

void ScriptedRedisServer::Accept() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, kPollMs) <= 0) continue;
    const int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) continue;
    const int number = ++accepted_;
    std::lock_guard lock(threads_mutex_);
    threads_.emplace_back([this, fd, number] { Serve(fd, number); });
  }
}

void ScriptedRedisServer::Serve(int fd, int number) {
  std::string buffer;
  bool open = true;
  auto send_all = [&](const std::string& bytes) {
    size_t sent = 0;
    while (open && sent < bytes.size() && !stopping_) {
      const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        open = false;
        closed_++;
        break;
      }
      sent += static_cast<size_t>(n);
    }
  };
  // The client's close shows as readable with nothing to read.
  auto client_closed = [&] {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    char c;
    return recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  };
  while (open && !stopping_) {
    std::vector<std::string> command;
    if (!TakeCommand(buffer, command)) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, kPollMs) <= 0) continue;
      char chunk[4096];
      const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        open = false;
        closed_++;
        break;
      }
      buffer.append(chunk, static_cast<size_t>(n));
      continue;
    }
    const std::string name = command.empty() ? "" : command[0];
    if (name == "AUTH" || name == "SELECT" || (name == "CLIENT" && command[1] == "SETNAME")) {
      send_all("+OK\r\n");
    } else if (name == "CLIENT" && command[1] == "ID") {
      send_all(":" + std::to_string(number) + "\r\n");
    } else if (name == "INFO") {
      send_all(Bulk("# Server\r\nrun_id:0123456789abcdef0123456789abcdef01234567\r\n"));
    } else {
      const ScriptedRedisAnswer answer = script_(command, number);
      send_all(answer.bytes);
      const std::string piece(answer.piece, 'x');
      for (size_t at = 0; open && at < answer.trickle && !stopping_; at += piece.size()) {
        send_all(piece.substr(0, answer.trickle - at));
        // Paused in short steps, so that the client's close and the stop are seen.
        for (auto waited = std::chrono::milliseconds(0); open && waited < answer.pause;
             waited += std::chrono::milliseconds(kPollMs)) {
          if (stopping_) break;
          if (client_closed()) {
            open = false;
            closed_++;
            break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        }
      }
    }
  }
  close(fd);
}

}  // namespace dravo::testing
