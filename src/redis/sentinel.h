// Finding the master through Redis Sentinel, and following it when the
// sentinels move it to another server. A client with sentinels asks them for
// the master's address before it dials (SENTINEL get-master-addr-by-name,
// one sentinel after another until one answers), keeps the answer until a
// connection to it fails, and listens on a sentinel for +switch-master so
// that it learns of a fail-over at once.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "redis/protocol.h"
#include "redis/result.h"
#include "redis/transport.h"
#include "runtime/notifier.h"
#include "runtime/runtime.h"

namespace dravo::redis {

struct SentinelSettings {
  std::vector<std::string> sentinels;       // host:port, asked in this order at first
  std::string master;                       // the master group's name
  std::string password;                     // AUTH to the sentinels; empty: none
  std::shared_ptr<asio::ssl::context> tls;  // TLS to the sentinels; null: plain TCP
  // One sentinel's connecting and answer together; then the next is asked.
  std::chrono::milliseconds ask_timeout = std::chrono::milliseconds(500);
};

// Where the process says which master it follows: one line when a master is
// first found and one whenever it moves, however many clients follow it.
// `moved` tells a move from the first find. Unset: nothing is said.
void SetMasterAnnouncer(std::function<void(std::string_view line, bool moved)> announce);

class MasterLocator : public std::enable_shared_from_this<MasterLocator> {
 public:
  explicit MasterLocator(SentinelSettings settings);
  ~MasterLocator();  // ends the watch for +switch-master
  MasterLocator(const MasterLocator&) = delete;
  MasterLocator& operator=(const MasterLocator&) = delete;

  const SentinelSettings& settings() const { return settings_; }

  // The master's address (host:port): the one known, or the sentinels'
  // answer. One question is out at a time; callers meanwhile wait for it.
  // Questions follow each other at least kAskPause apart, so a server that
  // keeps failing does not turn into a stream of questions.
  Task<Result<std::string>> Master();
  // The master at `address` failed us (a lost connection, not a master, a
  // READONLY reply): the next Master() asks the sentinels again.
  void Forget(const std::string& address);
  // Called with the new address whenever the master moved.
  void OnMove(std::function<void(const std::string& address)> listener);

  static constexpr std::chrono::milliseconds kAskPause{250};

 private:
  Task<Result<std::string>> Ask();
  void Learned(const std::string& address, std::string_view source);
  void StartWatch();
  static Task<void> Watch(std::weak_ptr<MasterLocator> weak, SentinelSettings settings);

  SentinelSettings settings_;
  std::string known_;     // the master's address; empty: ask
  std::string followed_;  // the address last learned, kept when forgotten
  Error last_failure_;    // of the last question, for those who waited for it
  bool asking_ = false;
  std::chrono::steady_clock::time_point last_ask_{};
  runtime::Notifier answered_;
  std::vector<std::function<void(const std::string&)>> listeners_;
  bool watching_ = false;
  std::shared_ptr<Transport> watch_;  // the watch's stream, closed with the locator
};

// The address a SENTINEL get-master-addr-by-name reply names ("ip:port",
// "[v6]:port"); none for a nil reply (the sentinel does not know the name).
Result<std::optional<std::string>> DecodeMasterAddress(const redisReply& reply);
// The new address of a +switch-master message "<name> <old-ip> <old-port>
// <new-ip> <new-port>" for `master`; none when it is about another master.
std::optional<std::string> SwitchedAddress(std::string_view message, std::string_view master);

}  // namespace dravo::redis
