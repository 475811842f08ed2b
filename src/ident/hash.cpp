// Record identifiers from SHA-256 (OpenSSL).
#include "ident/hash.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace dravo::ident {

namespace {

// The SHA-256 method, fetched from the default provider once and kept for the
// process: with EVP_sha256(), EVP_Digest looks the method up again on every
// call, which costs as much as hashing a short text. The fetched method is
// never changed after the fetch, so it may be shared.
const EVP_MD* Sha256() {
  static EVP_MD* const method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return method;
}

struct ContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// A digest context kept for the thread and started again for every text,
// rather than one made and freed for each. A context holds one digest's
// state at a time and must never be shared: each thread has its own
// (identifiers are made on the event loop's one thread).
EVP_MD_CTX* Context() {
  thread_local const std::unique_ptr<EVP_MD_CTX, ContextFree> ctx(EVP_MD_CTX_new());
  return ctx.get();
}

}  // namespace

std::string HashString(std::string_view text) { return HashParts({text}); }

std::string HashParts(std::initializer_list<std::string_view> parts) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const EVP_MD* method = Sha256();
  EVP_MD_CTX* ctx = Context();
  bool ok = method != nullptr && ctx != nullptr && EVP_DigestInit_ex2(ctx, method, nullptr) == 1;
  for (const std::string_view part : parts) {
    ok = ok && EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
  }
  if (!ok || EVP_DigestFinal_ex(ctx, digest, &length) != 1) {
    // Only a broken OpenSSL installation fails a plain SHA-256.
    throw std::runtime_error("SHA-256 digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  static_assert(kIdLength <= 2 * 32, "longer than a SHA-256 digest in hex");
  std::string id(kIdLength, '0');
  for (std::size_t i = 0; i < kIdLength; ++i) {
    const unsigned char byte = digest[i / 2];
    id[i] = kHex[i % 2 == 0 ? byte >> 4 : byte & 0xF];
  }
  return id;
}

}  // namespace dravo::ident
