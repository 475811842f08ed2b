// Dialling, the TLS handshake and the byte I/O of one connection.
#include "redis/transport.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>

#include "redis/address.h"
#include "redis/dead_peer.h"

namespace dravo::redis {

namespace {

using asio::ip::tcp;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// The system's text for an error code, in the lower case of the other parts of a message.
std::string SysText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string EndpointText(const tcp::endpoint& ep) {
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

}  // namespace

Transport::Transport(std::shared_ptr<asio::ssl::context> tls)
    : tls_context_(std::move(tls)), resolver_(runtime::Loop()), socket_(runtime::Loop()) {}

Task<Err> Transport::Connect(std::string address) {
  name_ = address;
  auto parsed = ParseAddress(address);
  if (parsed.err) co_return MakeErr("dial tcp " + address + ": " + parsed.err->message);
  const HostPort& target = parsed.value;
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(target.host, ec);
  if (!ec) {
    endpoints.emplace_back(ip, target.port);
  } else {
    auto [resolve_ec, results] =
        co_await resolver_.async_resolve(target.host, std::to_string(target.port), kAsTuple);
    if (resolve_ec)
      co_return MakeErr("dial tcp: lookup " + target.host + ": " + SysText(resolve_ec));
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  auto [connect_ec, remote] = co_await asio::async_connect(socket_, endpoints, kAsTuple);
  if (connect_ec) co_return MakeErr("dial tcp " + address + ": connect: " + SysText(connect_ec));
  socket_.set_option(tcp::no_delay(true), ec);
  // Reads and writes are tried at once and wait for the socket only when it has nothing.
  socket_.non_blocking(true, ec);
  if (ec) co_return MakeErr("dial tcp " + address + ": " + SysText(ec));
  if (auto options_ec = WatchForDeadPeer(socket_)) {
    co_return MakeErr("dial tcp " + address + ": setsockopt: " + SysText(options_ec));
  }
  auto local = socket_.local_endpoint(ec);
  const std::string ends = EndpointText(local) + "->" + EndpointText(remote);
  if (!tls_context_) {
    name_ = "tcp " + ends;
    co_return std::nullopt;
  }
  if (Err err = co_await Handshake(target.host)) {
    co_return MakeErr("tls handshake with " + address + ": " + err->message);
  }
  name_ = "tls " + ends;
  co_return std::nullopt;
}

Task<Err> Transport::Handshake(std::string host) {
  tls_.emplace(socket_, *tls_context_);
  SSL* ssl = tls_->native_handle();
  // OpenSSL checks the name as part of the chain, so a mismatch reads as
  // its verification error, like an unknown issuer.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  boost::system::error_code not_ip;
  asio::ip::make_address(host, not_ip);
  if (!not_ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      co_return MakeErr("cannot check the certificate for the address " + host);
    }
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1 ||
        SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
      co_return MakeErr("cannot check the certificate for the name " + host);
    }
  }
  auto [ec] = co_await tls_->async_handshake(asio::ssl::stream_base::client, kAsTuple);
  if (!ec) co_return std::nullopt;
  const long verified = SSL_get_verify_result(ssl);
  if (verified != X509_V_OK) {
    co_return MakeErr("certificate verify failed: " +
                      std::string(X509_verify_cert_error_string(verified)));
  }
  co_return MakeErr(SysText(ec));
}

Task<std::pair<boost::system::error_code, size_t>> Transport::ReadSome(std::vector<char>& buffer) {
  if (tls_) {
    auto [ec, n] = co_await tls_->async_read_some(asio::buffer(buffer), kAsTuple);
    co_return std::pair{ec, n};
  }
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer), kAsTuple);
  co_return std::pair{ec, n};
}

Task<boost::system::error_code> Transport::Write(const std::string& bytes) {
  if (tls_) {
    auto [ec, n] = co_await asio::async_write(*tls_, asio::buffer(bytes), kAsTuple);
    co_return ec;
  }
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes), kAsTuple);
  co_return ec;
}

size_t Transport::TryWrite(const std::string& bytes, boost::system::error_code& ec) {
  ec = {};
  // The SSL stream's own writes would drop the part of a record that a
  // non-blocking socket did not take.
  if (tls_) return 0;
  size_t n = socket_.write_some(asio::buffer(bytes), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  return n;
}

Task<boost::system::error_code> Transport::Receive(std::vector<char>& buffer, const Feed& feed) {
  if (tls_) {
    // Decrypted bytes may wait inside the SSL stream while the socket has
    // none, so a TLS stream is read, never merely waited on.
    auto [ec, n] = co_await tls_->async_read_some(asio::buffer(buffer), kAsTuple);
    if (n > 0) feed(buffer.data(), n);
    co_return ec;
  }
  // A read queued with the poller, which performs it when bytes come. (A
  // wait for readability instead would re-arm the poller for every wait, and
  // each re-arm reports the socket writable too, a wake-up of its own.)
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer), kAsTuple);
  if (n > 0) feed(buffer.data(), n);
  if (ec) co_return ec;
  // A read that filled the buffer may have left more behind it.
  if (n == buffer.size()) co_return ReadAvailable(buffer, feed);
  co_return boost::system::error_code{};
}

boost::system::error_code Transport::ReadAvailable(std::vector<char>& buffer, const Feed& feed) {
  while (true) {
    boost::system::error_code ec;
    size_t n = socket_.read_some(asio::buffer(buffer), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return {};
    if (ec) return ec;
    feed(buffer.data(), n);
    // A read that leaves room in the buffer took all there was: another would find nothing.
    if (n < buffer.size()) return {};
  }
}

void Transport::Close() {
  boost::system::error_code ignored;
  resolver_.cancel();
  socket_.close(ignored);
}

}  // namespace dravo::redis
