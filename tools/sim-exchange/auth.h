// The exchange's check of a signed request: the four OK-ACCESS-* headers, the timestamp's
// form and age, key, passphrase and the HMAC-SHA256 signature over the raw target.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "sim-exchange/envelope.h"

namespace dravo::tools::sim {

using Request = boost::beast::http::request<boost::beast::http::string_body>;

struct Credentials {
  std::string api_key;
  std::string secret_key;
  std::string passphrase;
};

// Allowed distance between the request's timestamp and the server clock.
inline constexpr std::int64_t kMaxSkewMs = 30'000;

// True when the request carries any OK-ACCESS-* header (names compare without case);
// such a request is checked in full, a request with none is served as a public one.
bool IsSigned(const Request& request);

// nullopt when the signed request passes every check, else the first failure (HTTP 401).
std::optional<ApiError> CheckSignature(const Request& request, const Credentials& credentials,
                                       std::int64_t now_ms);

// Base64(HMAC-SHA256(secret, message)).
std::string SignBase64(const std::string& secret, const std::string& message);

}  // namespace dravo::tools::sim
