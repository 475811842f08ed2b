/*
 * Tells signed requests from public ones and checks the signed ones against one set of
 * credentials. CheckSignature tests that the headers are present, then timestamp, key, passphrase
 * and signature; the first failure decides the answer, so reordering the tests changes what
 * clients see. The signature is recomputed from the request with SignBase64 and compared as Base64
 * text.
 */
#include "sim-exchange/auth.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/algorithm/string/predicate.hpp>
#include <cstdlib>

#include "common/clock.h"

namespace dravo::tools::sim {

namespace {

// An absent header and an empty one both come back as "", so they get the same "cannot be empty"
// answer.
std::string Header(const Request& request, const char* name) {
  auto it = request.find(name);  // Beast compares field names without case
  return it == request.end() ? std::string() : std::string(it->value());
}

ApiError Unauthorized(const char* code, const char* msg) { return {401, code, msg}; }

// Compares without leaking the position of the first difference through timing.
bool SameBytes(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differing bits pile up in `diff` and the loop runs to the end; sizes are equal here, which
  // keeps b[i] in range.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

bool IsSigned(const Request& request) {
  for (const auto& field : request) {
    if (boost::algorithm::istarts_with(field.name_string(), "ok-access-")) return true;
  }
  return false;
}

std::optional<ApiError> CheckSignature(const Request& request, const Credentials& credentials,
                                       std::int64_t now_ms) {
  std::string key = Header(request, "OK-ACCESS-KEY");
  std::string passphrase = Header(request, "OK-ACCESS-PASSPHRASE");
  std::string sign = Header(request, "OK-ACCESS-SIGN");
  std::string timestamp = Header(request, "OK-ACCESS-TIMESTAMP");
  if (key.empty()) {
    return Unauthorized("50103", "Request header \"OK-ACCESS-KEY\" cannot be empty.");
  }
  if (passphrase.empty()) {
    return Unauthorized("50104", "Request header \"OK-ACCESS-PASSPHRASE\" cannot be empty.");
  }
  if (sign.empty()) {
    return Unauthorized("50106", "Request header \"OK-ACCESS-SIGN\" cannot be empty.");
  }
  if (timestamp.empty()) {
    return Unauthorized("50107", "Request header \"OK-ACCESS-TIMESTAMP\" cannot be empty.");
  }
  auto ts = ParseIsoMs(timestamp);
  if (!ts) return Unauthorized("50112", "Invalid OK-ACCESS-TIMESTAMP.");
  // The distance counts both ways, past and future: 30,000 ms passes and 30,001 ms is refused.
  if (std::llabs(*ts - now_ms) > kMaxSkewMs) {
    return Unauthorized("50102", "Timestamp request expired");
  }
  if (key != credentials.api_key) return Unauthorized("50111", "Invalid OK-ACCESS-KEY.");
  if (!SameBytes(passphrase, credentials.passphrase)) {
    return Unauthorized("50105", "Request header \"OK-ACCESS-PASSPHRASE\" incorrect.");
  }
  std::string method(request.method_string());
  // Uses the timestamp text and target exactly as received, query included; a parsed and
  // reformatted value could differ by a byte and break the match. A request without a body adds
  // nothing at the end.
  std::string prehash = timestamp + method + std::string(request.target()) + request.body();
  if (!SameBytes(sign, SignBase64(credentials.secret_key, prehash))) {
    return Unauthorized("50113", "Invalid signature.");
  }
  return std::nullopt;
}

std::string SignBase64(const std::string& secret, const std::string& message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &digest_len);
  // Base64 turns every 3 bytes, or a final part of them, into 4 characters: a 32-byte digest needs
  // 4 * 11 = 44. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own
  // terminator.
  std::string out(4 * ((digest_len + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest,
                          static_cast<int>(digest_len));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace dravo::tools::sim
