// Connection names and the reading of the server's client list, by which
// the connections of one instance, and only those, are found.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "redis/client_list.h"

namespace dravo::redis {
namespace {

TEST(RedisClientNames, NameTheInstanceAndRoleAndReadBack) {
  EXPECT_EQ(ConnectionName("i1", "take"), "dravo|i1|take");
  EXPECT_EQ(ConnectionName("", "take"), "");
  struct Case {
    std::string name;
    std::optional<std::string> instance;
  } cases[] = {
      {"dravo|i1|take", "i1"},   {"dravo|a|b|core", "a|b"},  // an instance may hold "|", a role
                                                             // never does
      {"dravo|a", std::nullopt}, {"dravo||take", std::nullopt}, {"other|a|take", std::nullopt},
      {"", std::nullopt},        {"dravo|i1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(InstanceOfName(c.name), c.instance) << c.name;
  // The instance "a" is not the instance "a|b".
  EXPECT_NE(InstanceOfName(ConnectionName("a|b", "take")), "a");
}

TEST(RedisClientNames, ClientListLinesGiveIdAndName) {
  const std::string list =
      "id=3 addr=127.0.0.1:5000 laddr=127.0.0.1:6379 fd=8 name=dravo|i1|take age=1 flags=b\n"
      "id=12 addr=127.0.0.1:5001 fd=9 name= age=0 flags=N cmd=client|list\r\n"
      "addr=127.0.0.1:5002 name=dravo|x|core\n"
      "id=x7 name=dravo|y|core\n"
      "id=44 addr=[::1]:7 name=dravo|a|b|lease\n";
  const std::vector<ClientEntry> entries = ParseClientList(list);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].id, 3);
  EXPECT_EQ(entries[0].name, "dravo|i1|take");
  EXPECT_EQ(entries[1].id, 12);
  EXPECT_EQ(entries[1].name, "");
  EXPECT_EQ(entries[2].id, 44);
  EXPECT_EQ(entries[2].name, "dravo|a|b|lease");
  EXPECT_TRUE(ParseClientList("").empty());
}

}  // namespace
}  // namespace dravo::redis
