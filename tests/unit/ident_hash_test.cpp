// The record identifier: first 23 hex digits of SHA-256 of the text's bytes.
#include <gtest/gtest.h>

#include <string>

#include "ident/hash.h"

namespace dravo::ident {
namespace {

TEST(IdentHash, KnownDigests) {
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"BTC-USDT1700000000000", "03c77175c03e81563854c35"},
      // SHA-256 of the empty text starts e3b0c44298fc1c149afbf4c8996fb924...
      {"", "e3b0c44298fc1c149afbf4c"},
      // "abc" is the FIPS 180-2 example: ba7816bf8f01cfea414140de5dae2223...
      {"abc", "ba7816bf8f01cfea414140d"},
  };
  for (const auto& c : cases) EXPECT_EQ(HashString(c.in), c.want) << c.in;
}

TEST(IdentHash, IdentifierFollowsTheExactText) {
  const std::string id = HashString("BTC-USDT15m900");
  EXPECT_EQ(id.size(), kIdLength);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(HashString("BTC-USDT15m900"), id);
  // The timestamp is hashed as received: a leading zero makes another record.
  EXPECT_NE(HashString("BTC-USDT15m0900"), id);
  // Bytes, not characters: a NUL and non-ASCII text count like any byte.
  EXPECT_NE(HashString(std::string("a\0b", 3)), HashString("a"));
  EXPECT_EQ(HashString("\xe4\xb8\xad").size(), kIdLength);
}

TEST(IdentHash, PartsHashAsTheirJoinedText) {
  EXPECT_EQ(HashParts({"BTC-USDT", "1700000000000"}), "03c77175c03e81563854c35");
  EXPECT_EQ(HashParts({"BTC-", "", "USDT170000", "0000000"}), "03c77175c03e81563854c35");
  EXPECT_EQ(HashParts({}), "e3b0c44298fc1c149afbf4c");
  EXPECT_NE(HashParts({"BTC-USDT", "15m", "900"}), HashParts({"BTC-USDT", "15m", "0900"}));
}

}  // namespace
}  // namespace dravo::ident
