// A small HTTP/1.1 server on loopback whose answers, delays and faults a test
// scripts per request. It records every request it read and counts the
// connections it accepted. Runs on threads of its own, apart from the loop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace dravo::testing {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;
  std::string head;    // the request line and headers as they came, up to the blank line
  int connection = 0;  // 1 for the first connection accepted, 2 for the next...

  // The first value under `name` (compared without case), or "" when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

struct ScriptedReply {
  enum class Fault {
    kNone,
    kHangBeforeHead,    // read the request, then send nothing until the server stops
    kCloseBeforeHead,   // read the request, then close without a byte of answer
    kHangInBody,        // send the head and the first half of the body, then stall
    kCloseInBody,       // send the head and the first half of the body, then close
    kResetInBody,       // send the head and the first half of the body, then reset
    kCloseAfterAnswer,  // send the whole answer, then close unannounced (an idle time-out)
  };
  std::string proto = "HTTP/1.1";
  // Interim heads (such as 100 Continue or 103 Early Hints) sent before the answer.
  std::vector<std::pair<int, std::string>> interim;
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Length is added
  std::string body;
  std::chrono::milliseconds delay_before_head{0};
  Fault fault = Fault::kNone;
  bool close = false;  // close the connection after this answer
};

class ScriptedHttpServer {
 public:
  using Script = std::function<ScriptedReply(const RecordedRequest&)>;

  explicit ScriptedHttpServer(Script script);
  ~ScriptedHttpServer();  // releases stalled connections and joins every thread
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  int Port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Connections() const { return connections_.load(); }
  std::vector<RecordedRequest> Requests() const;

 private:
  void AcceptLoop();
  void Serve(int fd, int connection);
  void Stall();  // holds the connection until the server stops (bounded)

  Script script_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace dravo::testing
