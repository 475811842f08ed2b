// The TLS settings of the connections to Redis: which certificates are
// trusted and which client certificate is shown, gathered into the OpenSSL
// context that every TLS connection of a client is made from.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <optional>
#include <string>

namespace dravo::redis {

struct TlsFiles {
  std::string ca_file;    // PEM bundle to trust; empty: the usual trust store
  std::string cert_file;  // client certificate (PEM), with key_file; empty: none
  std::string key_file;
};

// Which of the files a context could not be made from.
enum class TlsFile { kCa, kTrustStore, kCert, kKey };

struct TlsFailure {
  TlsFile file;
  std::string message;  // names the path and OpenSSL's reason
};

struct TlsContext {
  std::shared_ptr<boost::asio::ssl::context> context;  // set unless failure is
  std::optional<TlsFailure> failure;
};

// A context that verifies the server's certificate chain, against ca_file
// when it is set, else against SSL_CERT_FILE when that is set, else against
// the system's store. Names are checked per connection (transport.h).
TlsContext MakeTlsContext(const TlsFiles& files);

}  // namespace dravo::redis
