// Every database the client is given is the one its commands land in: by the index, by the
// URL's path, and again after a reconnection; the default database 0 sends no SELECT.
#include <gtest/gtest.h>

#include <string>

#include "diag/line.h"
#include "redis/client.h"
#include "runtime/runtime.h"
#include "support/redis_server.h"

namespace dravo::redis {
namespace {

using testing::RedisServer;

// Where "k" is set, by database, among the first four; -1: nowhere.
int DatabaseOfKey(const RedisServer& server) {
  for (int db = 0; db < 4; ++db) {
    if (server.Cli({"EXISTS", "k"}, db) == "1") return db;
  }
  return -1;
}

TEST(RedisDatabase, CommandsLandInTheDatabaseGiven) {
  RedisServer server;
  struct Case {
    std::string address;
    int64_t index;
    int want;
  };
  const Case cases[] = {
      {server.address(), 0, 0},
      {server.address(), 1, 1},
      {server.address(), 3, 3},
      {"redis://" + server.address() + "/1", 0, 1},
      {"redis://" + server.address() + "/0", 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address + " index " + std::to_string(c.index));
    server.Cli({"FLUSHALL"});
    Client client(c.address, "", c.index);
    runtime::RunUntilDone([](const Client& client) -> Task<void> {
      Err err = co_await client.Set("k", "v", 0);
      EXPECT_FALSE(err) << diag::Operand(err);
    }(client));
    EXPECT_EQ(DatabaseOfKey(server), c.want);
    EXPECT_EQ(client.index(), c.want);
    // A new connection after the server dropped this one selects it again.
    server.Cli({"FLUSHALL"});
    server.Cli({"CLIENT", "KILL", "TYPE", "normal"});
    runtime::RunUntilDone([](const Client& client) -> Task<void> {
      Err err;
      for (int i = 0; i < 3; ++i) {  // the first may meet the closed connection
        err = co_await client.Set("k", "v", 0);
        if (!err) break;
      }
      EXPECT_FALSE(err) << diag::Operand(err);
    }(client));
    EXPECT_EQ(DatabaseOfKey(server), c.want);
  }
}

}  // namespace
}  // namespace dravo::redis
