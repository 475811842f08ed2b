// A Redis master, one replica and three sentinels on loopback, for fail-over
// drills: ready once the sentinels agree on the master, know the replica and
// can authorise a fail-over; the master can be killed and the promotion
// awaited.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/redis_server.h"

namespace dravo::testing {

class SentinelGroup {
 public:
  // `tls` makes every server and sentinel TLS-only; `password` is the
  // master's and replica's, `sentinel_password` the sentinels' own.
  SentinelGroup(std::optional<RedisTls> tls, std::string password, std::string sentinel_password);

  static constexpr const char* kMaster = "mymaster";

  // The server the sentinels name as the master now, and the other one.
  RedisServer& master();
  RedisServer& replica();
  // "127.0.0.1:p1,127.0.0.1:p2,127.0.0.1:p3", for DRAVO_REDIS_SENTINELS.
  std::string SentinelList() const;
  // The port the first sentinel names as the master's; 0 when it names none.
  int MasterPortNamed() const;
  // Kills the master and waits until every sentinel names the replica instead
  // and the replica answers as a master; false when that did not come in
  // `limit`. Then master() is the promoted one.
  bool KillMasterAndAwaitPromotion(std::chrono::milliseconds limit);

 private:
  std::unique_ptr<RedisServer> master_;
  std::unique_ptr<RedisServer> replica_;
  std::vector<std::unique_ptr<RedisServer>> sentinels_;
};

}  // namespace dravo::testing
