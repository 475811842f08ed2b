// Building the OpenSSL context of the Redis connections.
#include "redis/tls_context.h"

#include <cstdlib>

namespace dravo::redis {

namespace ssl = boost::asio::ssl;

namespace {

std::string Reason(const boost::system::error_code& ec) {
  std::string text = ec.message();
  return text.empty() ? "cannot be read" : text;
}

}  // namespace

TlsContext MakeTlsContext(const TlsFiles& files) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  auto fail = [&](TlsFile file, const std::string& path) {
    return TlsContext{nullptr, TlsFailure{file, path + ": " + Reason(ec)}};
  };
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                           ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                           ssl::context::no_tlsv1_1,
                       ec);
  context->set_verify_mode(ssl::verify_peer, ec);
  if (!files.ca_file.empty()) {
    context->load_verify_file(files.ca_file, ec);
    if (ec) return fail(TlsFile::kCa, files.ca_file);
  } else if (const char* bundle = std::getenv("SSL_CERT_FILE");
             bundle != nullptr && *bundle != '\0') {
    // The one bundle trusted, as for the exchange's HTTPS.
    context->load_verify_file(bundle, ec);
    if (ec) return fail(TlsFile::kTrustStore, bundle);
  } else {
    context->set_default_verify_paths(ec);
    if (ec) return fail(TlsFile::kTrustStore, "the system's trust store");
  }
  if (!files.cert_file.empty()) {
    context->use_certificate_chain_file(files.cert_file, ec);
    if (ec) return fail(TlsFile::kCert, files.cert_file);
    context->use_private_key_file(files.key_file, ssl::context::pem, ec);
    if (ec) return fail(TlsFile::kKey, files.key_file);
  }
  return TlsContext{std::move(context), std::nullopt};
}

}  // namespace dravo::redis
