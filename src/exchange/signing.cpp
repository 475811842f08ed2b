// Timestamp, pre-hash and signature of signed exchange requests.
#include "exchange/signing.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <cstdio>
#include <ctime>

namespace dravo::exchange {

// Produces the texts that authenticate a request: the timestamp, the string to sign and its
// signature. RunCopy calls IsoTime once and uses the result in both the pre-hash and the timestamp
// header, so the two agree. No state is kept between calls.
std::string IsoTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(t);
  // floor goes towards the earlier time, so the remainder stays within 0 to 999 even before 1970:
  // -1 ms splits into second -1 and 999 ms.
  const auto secs = floor<seconds>(ms);
  const std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>((ms - secs).count()));
  return buf;
}

std::string IsoTime() { return IsoTime(std::chrono::system_clock::now()); }

std::string PreHashString(std::string_view timestamp, std::string_view method,
                          std::string_view request_path, std::string_view body) {
  std::string out;
  out.reserve(timestamp.size() + method.size() + request_path.size() + body.size());
  out += timestamp;
  for (char c : method) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  out += request_path;
  out += body;
  return out;
}

std::pair<std::string, Err> HmacSha256Base64Signer(std::string_view message,
                                                   std::string_view secret_key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  // An empty key must still be a key: a null pointer would mean "no key".
  static const char kNoBytes[1] = {0};
  const void* key = secret_key.empty() ? kNoBytes : secret_key.data();
  if (HMAC(EVP_sha256(), key, static_cast<int>(secret_key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest,
           &digest_len) == nullptr) {
    return {"", MakeErr("HMAC-SHA256 failed")};
  }
  // Each started group of 3 bytes becomes 4 characters: a 32-byte digest gives 4 * (34 / 3) = 44.
  std::string encoded(4 * ((digest_len + 2) / 3), '\0');
  // The call also writes a closing NUL, which lands on the string's own terminator.
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest,
                  static_cast<int>(digest_len));
  return {encoded, std::nullopt};
}

}  // namespace dravo::exchange
