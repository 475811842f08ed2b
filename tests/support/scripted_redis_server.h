// A small Redis look-alike on loopback that speaks RESP and answers as a test
// scripts it: the greeting's commands (AUTH, SELECT, CLIENT SETNAME, CLIENT ID,
// INFO) get genuine answers, every other command the bytes the script gives,
// sent at once or trickled a piece at a time. It counts the connections it
// accepted and those closed by the client. Runs on threads of its own, apart
// from the loop.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dravo::testing {

struct ScriptedRedisAnswer {
  std::string bytes;  // sent at once, as they are
  // Then `trickle` bytes of 'x' go out `piece` at a time, `pause` apart, until
  // they are all sent, the client closes or the server stops.
  size_t trickle = 0;
  size_t piece = 1024;
  std::chrono::milliseconds pause{0};
};

class ScriptedRedisServer {
 public:
  // `answer` is given each command (its arguments) and the number of the
  // connection it came on (1 for the first).
  using Script = std::function<ScriptedRedisAnswer(const std::vector<std::string>&, int)>;
  explicit ScriptedRedisServer(Script script);
  ~ScriptedRedisServer();  // stops every thread within a second
  ScriptedRedisServer(const ScriptedRedisServer&) = delete;
  ScriptedRedisServer& operator=(const ScriptedRedisServer&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int connections() const { return accepted_; }
  // Connections the client closed (a read found the end).
  int closed_by_client() const { return closed_; }

 private:
  void Accept();
  void Serve(int fd, int number);

  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> closed_{0};
  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace dravo::testing
