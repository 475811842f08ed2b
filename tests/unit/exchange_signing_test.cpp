// Timestamp, pre-hash and signature, the signature checked against the openssl CLI.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "exchange/signing.h"
#include "support/servers.h"

namespace dravo::exchange {
namespace {

using namespace std::chrono;

// Checks the three steps of signing: the timestamp, the pre-hash text that starts with it, and the
// signature over that text. Signatures have no stored values here; each is compared with what
// openssl computes for the same key and message. Timestamps are compared with literal texts, and
// the current time is held between two clock readings.
TEST(Signing, SignatureMatchesOpenSsl) {
  struct Case {
    std::string key;
    std::string message;
  };
  // SHA-256 works on 64-byte blocks, and HMAC first hashes a longer key, so the 100-byte key takes
  // a different path from the short ones.
  const std::vector<Case> cases = {
      {"sim-secret-key", "2020-12-08T09:08:57.715ZGET/api/v5/public/time"},
      {"sim-secret-key", "2020-12-08T09:08:57.715ZGET/api/v5/market/tickers?instType=SPOT"},
      {"k", "2021-01-01T00:00:00.000ZPOST/api/v5/trade/order{\"a\":\"1\",\"b\":2}"},
      {"", "2021-01-01T00:00:00.000ZGET/api/v5/public/time"},  // credentials missing
      {"密钥-ключ", "时间 ünïcode message"},
      {std::string(100, 'K'), "a key longer than the hash block"},
      {"key", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto [sign, err] = HmacSha256Base64Signer(c.message, c.key);
    ASSERT_FALSE(err);
    // The digest has 32 bytes, and Base64 writes 4 characters for each started group of 3: 11
    // groups, 44 characters.
    EXPECT_EQ(sign.size(), 44u);
    EXPECT_EQ(sign, testing::OpenSslHmacSha256Base64(c.key, c.message));
  }
}

TEST(Signing, IsoTimeTruncatesToMilliseconds) {
  const sys_days day = 2020y / December / 8;
  const auto at = day + 9h + 8min + 57s;
  struct Case {
    system_clock::time_point t;
    std::string want;
  };
  const std::vector<Case> cases = {
      {at, "2020-12-08T09:08:57.000Z"},
      {at + 120ms, "2020-12-08T09:08:57.120Z"},
      {at + 5ms, "2020-12-08T09:08:57.005Z"},
      {at + 999600us, "2020-12-08T09:08:57.999Z"},  // not rounded up to the next second
      {at + 715ms + 999us, "2020-12-08T09:08:57.715Z"},
      {sys_days(2000y / January / 1), "2000-01-01T00:00:00.000Z"},
      {sys_days(1999y / December / 31) + 23h + 59min + 59s + 999999us, "1999-12-31T23:59:59.999Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(IsoTime(c.t), c.want);
}

TEST(Signing, IsoTimeOfNowIsTwentyFourCharactersInUtc) {
  const auto before = floor<milliseconds>(system_clock::now());
  const std::string now = IsoTime();
  const auto after = system_clock::now();
  // The form is confirmed first because the comparisons below rely on its fixed width.
  ASSERT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << now;
  // Zero-padded fields from year down to millisecond make text order the same as time order.
  // Equality is allowed, since the readings can fall in one millisecond.
  EXPECT_GE(now, IsoTime(before));
  EXPECT_LE(now, IsoTime(after));
}

TEST(Signing, PreHashJoinsWithTheMethodUpperCased) {
  EXPECT_EQ(
      PreHashString("2020-12-08T09:08:57.715Z", "GET", "/api/v5/market/tickers?instType=SPOT", ""),
      "2020-12-08T09:08:57.715ZGET/api/v5/market/tickers?instType=SPOT");
  EXPECT_EQ(PreHashString("T", "post", "/p", "{}"), "TPOST/p{}");
}

}  // namespace
}  // namespace dravo::exchange
