// Record identifiers from SHA-256 (OpenSSL).
#include "ident/hash.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace dravo::ident {

std::string HashString(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    // Only a broken OpenSSL installation fails a plain SHA-256.
    throw std::runtime_error("SHA-256 digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(kIdLength);
  for (unsigned int i = 0; id.size() < kIdLength && i < length; ++i) {
    id += kHex[digest[i] >> 4];
    if (id.size() < kIdLength) id += kHex[digest[i] & 0xF];
  }
  return id;
}

}  // namespace dravo::ident
