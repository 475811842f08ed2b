// The scripted loopback server: one thread accepts, one thread per connection
// reads requests and plays the scripted answer or fault.
#include "support/scripted_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace dravo::testing {

namespace {

// Longest a stalled connection is held when the test forgets to end it.
constexpr auto kMaxStall = std::chrono::seconds(60);

// send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
// connection into an error return instead of a SIGPIPE that would end the test process.
bool SendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  size_t e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Reads into `buf` until it holds `n` bytes; false on end of stream.
bool ReadAtLeast(int fd, std::string& buf, size_t n) {
  char chunk[65536];
  while (buf.size() < n) {
    ssize_t got = recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    buf.append(chunk, static_cast<size_t>(got));
  }
  return true;
}

// Reads one request off the connection; false when the peer closed it.
bool ReadRequest(int fd, std::string& buf, RecordedRequest& req) {
  // `buf` belongs to the connection, not to the request: a read may bring in bytes of the body or
  // of the next request, and these stay in it for later.
  size_t end;
  char chunk[65536];
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    ssize_t got = recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    buf.append(chunk, static_cast<size_t>(got));
  }
  std::string head = buf.substr(0, end);
  req.head = buf.substr(0, end + 4);
  buf.erase(0, end + 4);
  size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the method is the first 3 characters and
  // the target the 2 from position 4, "/a".
  size_t sp1 = request_line.find(' ');
  size_t sp2 = request_line.find(' ', sp1 + 1);
  req.method = request_line.substr(0, sp1);
  req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  // A head without header lines has no line break left in it, so pos starts at the end and the
  // loop is skipped.
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      req.headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
    }
    pos = next + 2;
  }
  // The body is measured by Content-Length alone; a missing header reads as "" and gives 0, so no
  // body is awaited.
  size_t length = std::strtoul(req.Header("Content-Length").c_str(), nullptr, 10);
  if (!ReadAtLeast(fd, buf, length)) return false;
  req.body = buf.substr(0, length);
  buf.erase(0, length);
  return true;
}

}  // namespace

// Names match in any letter case and the first match wins. A missing header and an empty one both
// give ""; HasHeader tells them apart.
std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

bool RecordedRequest::HasHeader(const std::string& name) const {
  for (const auto& h : headers) {
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

ScriptedHttpServer::ScriptedHttpServer(Script script) : script_(std::move(script)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0, which lets the kernel pick a free one; getsockname then reads back which it
  // was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 128) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("scripted server: cannot listen on loopback");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, when the socket is listening and port_ is known.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Shutting the sockets down wakes threads blocked in recv or send, which would otherwise never
    // see stopping_. Those in a timed wait are woken by the notify below.
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
  }
  stop_cv_.notify_all();
  // The acceptor is joined first because it adds to threads_; after that the list no longer
  // changes and can be walked without the lock.
  acceptor_.join();
  for (auto& t : threads_) t.join();
  close(listen_fd_);
}

std::vector<RecordedRequest> ScriptedHttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void ScriptedHttpServer::AcceptLoop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 20 ms limit lets the loop notice stopping_ when no client connects.
    if (poll(&p, 1, 20) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // Checked again under the lock: a connection registered after the destructor has gone through
    // open_fds_ would not be shut down, and joining its thread could hang.
    if (stopping_) {
      close(fd);
      break;
    }
    open_fds_.push_back(fd);
    int connection = ++connections_;
    threads_.emplace_back([this, fd, connection] { Serve(fd, connection); });
  }
}

void ScriptedHttpServer::Stall() {
  std::unique_lock lock(mu_);
  stop_cv_.wait_for(lock, kMaxStall, [this] { return stopping_.load(); });
}

void ScriptedHttpServer::Serve(int fd, int connection) {
  std::string buf;
  while (!stopping_) {
    RecordedRequest req;
    req.connection = connection;
    if (!ReadRequest(fd, buf, req)) break;
    {
      std::lock_guard lock(mu_);
      // Recorded before the script runs, so a client that has its answer can rely on Requests
      // holding the request.
      requests_.push_back(req);
    }
    // Called without the lock and from each connection's own thread, so a script that keeps state
    // across connections must guard it itself.
    ScriptedReply reply = script_(req);
    if (reply.delay_before_head.count() > 0) {
      std::unique_lock lock(mu_);
      // wait_for returns true when the server is stopping and false when the delay has simply run
      // out, in which case the answer goes ahead.
      if (stop_cv_.wait_for(lock, reply.delay_before_head, [this] { return stopping_.load(); }))
        break;
    }
    if (reply.fault == ScriptedReply::Fault::kHangBeforeHead) {
      Stall();
      break;
    }
    if (reply.fault == ScriptedReply::Fault::kCloseBeforeHead) break;
    std::string head;
    // Interim answers are a status line and a blank line each, sent in one piece with the final
    // head.
    for (const auto& [status, reason] : reply.interim) {
      head += reply.proto + " " + std::to_string(status) + " " + reason + "\r\n\r\n";
    }
    head += reply.proto + " " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
    // Gives the full size even when a fault sends half: a body of 10 bytes is announced as 10 and
    // cut after 5, so the client can tell that it is incomplete.
    head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    if (reply.close) head += "Connection: close\r\n";
    head += "\r\n";
    if (reply.fault == ScriptedReply::Fault::kHangInBody ||
        reply.fault == ScriptedReply::Fault::kCloseInBody ||
        reply.fault == ScriptedReply::Fault::kResetInBody) {
      SendAll(fd, head + reply.body.substr(0, reply.body.size() / 2));
      if (reply.fault == ScriptedReply::Fault::kHangInBody) Stall();
      if (reply.fault == ScriptedReply::Fault::kResetInBody) {
        // A zero linger makes the close a reset instead of an orderly end.
        const linger abort_on_close{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
      }
      break;
    }
    // Without a fault or `close` the loop goes on to the next request on this connection.
    // kCloseAfterAnswer ends it without the Connection header that `close` sends, so the client
    // gets no warning.
    if (!SendAll(fd, head + reply.body) || reply.close ||
        reply.fault == ScriptedReply::Fault::kCloseAfterAnswer) {
      break;
    }
  }
  // The descriptor leaves the list and is closed under one lock; otherwise the destructor could
  // shut down a number already reused for something else.
  std::lock_guard lock(mu_);
  std::erase(open_fds_, fd);
  close(fd);
}

}  // namespace dravo::testing
