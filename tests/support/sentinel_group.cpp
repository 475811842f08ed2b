// Starting the master, its replica and the sentinels, and awaiting their agreement.
#include "support/sentinel_group.h"

#include <stdexcept>

#include "support/child_process.h"

namespace dravo::testing {

namespace {

using namespace std::chrono_literals;

bool Holds(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

SentinelGroup::SentinelGroup(std::optional<RedisTls> tls, std::string password,
                             std::string sentinel_password) {
  RedisServerOptions server;
  server.password = password;
  server.tls = tls;
  master_ = std::make_unique<RedisServer>(server);
  server.replica_of = master_->port();
  replica_ = std::make_unique<RedisServer>(server);
  RedisServerOptions sentinel = server;
  sentinel.replica_of = 0;
  sentinel.sentinel_of = master_->port();
  sentinel.sentinel_master = kMaster;
  sentinel.sentinel_password = sentinel_password;
  for (int i = 0; i < 3; i++) sentinels_.push_back(std::make_unique<RedisServer>(sentinel));
  const std::string replica_port = std::to_string(replica_->port());
  const bool ready = WaitFor(
      [&] {
        if (!Holds(replica_->Cli({"INFO", "replication"}), "master_link_status:up")) return false;
        for (const auto& s : sentinels_) {
          if (!Holds(s->Cli({"SENTINEL", "ckquorum", kMaster}), "OK 3 usable")) return false;
          if (!Holds(s->Cli({"SENTINEL", "replicas", kMaster}), replica_port)) return false;
        }
        return true;
      },
      30s);
  if (!ready) throw std::runtime_error("the sentinels did not agree on the master and replica");
}

RedisServer& SentinelGroup::master() {
  // A loaded machine may make the sentinels move the master on their own.
  if (MasterPortNamed() == replica_->port()) std::swap(master_, replica_);
  return *master_;
}

RedisServer& SentinelGroup::replica() {
  master();
  return *replica_;
}

std::string SentinelGroup::SentinelList() const {
  std::string list;
  for (const auto& s : sentinels_) list += (list.empty() ? "" : ",") + s->address();
  return list;
}

int SentinelGroup::MasterPortNamed() const {
  const std::string named = sentinels_[0]->Cli({"SENTINEL", "get-master-addr-by-name", kMaster});
  const size_t newline = named.find('\n');
  if (newline == std::string::npos) return 0;
  try {
    return std::stoi(named.substr(newline + 1));
  } catch (const std::exception&) {
    return 0;
  }
}

bool SentinelGroup::KillMasterAndAwaitPromotion(std::chrono::milliseconds limit) {
  master().Stop();
  const std::string replica_port = std::to_string(replica_->port());
  const bool promoted = WaitFor(
      [&] {
        for (const auto& s : sentinels_) {
          if (!Holds(s->Cli({"SENTINEL", "get-master-addr-by-name", kMaster}),
                     "\n" + replica_port)) {
            return false;
          }
        }
        return Holds(replica_->Cli({"ROLE"}), "master");
      },
      limit);
  if (promoted) std::swap(master_, replica_);
  return promoted;
}

}  // namespace dravo::testing
