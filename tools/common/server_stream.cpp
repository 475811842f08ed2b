/*
 * Runs one connection with blocking calls, over a plain socket or a TLS stream held in one
 * variant. The read and write templates visit whichever is there, while waiting, draining and
 * closing work on the TCP socket underneath. For TLS, Handshake() has to succeed before data is
 * read or written.
 */
#include "common/server_stream.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/write.hpp>
#include <cerrno>

namespace dravo::tools {

namespace {

std::variant<ServerStream::Tcp::socket, ServerStream::TlsStream> MakeStream(
    ServerStream::Tcp::socket socket, boost::asio::ssl::context* tls) {
  if (tls == nullptr) return socket;
  return ServerStream::TlsStream(std::move(socket), *tls);
}

}  // namespace

ServerStream::ServerStream(Tcp::socket socket, boost::asio::ssl::context* tls)
    : stream_(MakeStream(std::move(socket), tls)) {}

ServerStream::Tcp::socket& ServerStream::Socket() {
  if (auto* tls = std::get_if<TlsStream>(&stream_)) return tls->next_layer();
  return std::get<Tcp::socket>(stream_);
}

std::string ServerStream::RemoteAddress() {
  boost::system::error_code ec;
  auto endpoint = Socket().remote_endpoint(ec);
  return ec ? std::string() : endpoint.address().to_string();
}

boost::system::error_code ServerStream::Handshake() {
  boost::system::error_code ec;
  // Without TLS nothing happens and ec stays clear, so callers need not ask which kind they hold.
  if (auto* tls = std::get_if<TlsStream>(&stream_)) tls->handshake(TlsStream::server, ec);
  return ec;
}

bool ServerStream::WaitReadable(boost::system::error_code& ec) {
  // With no timeout set, the read that follows does the waiting.
  if (idle_timeout_.count() <= 0) return true;
  // Bytes already taken off the socket do not show on it: decrypted ones held by OpenSSL,
  // and records that arrived with the end of the handshake and wait in the stream's BIO.
  if (auto* tls = std::get_if<TlsStream>(&stream_)) {
    SSL* ssl = tls->native_handle();
    if (SSL_has_pending(ssl) == 1 || BIO_pending(SSL_get_rbio(ssl)) > 0) return true;
  }
  pollfd pfd{Socket().native_handle(), POLLIN, 0};
  int r;
  do {
    r = poll(&pfd, 1, static_cast<int>(idle_timeout_.count()));
  } while (r < 0 && errno == EINTR);
  if (r == 0) {
    ec = boost::asio::error::timed_out;
    return false;
  }
  // Hang-ups and poll failures also end up here and are left for the read to report.
  return true;
}

bool ServerStream::WriteAll(std::string_view bytes) {
  boost::system::error_code ec;
  boost::asio::write(*this, boost::asio::buffer(bytes.data(), bytes.size()), ec);
  return !ec;
}

void ServerStream::DrainUntilClosed() {
  int fd = Socket().native_handle();
  char buf[16384];
  while (true) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, -1) < 0 && errno != EINTR) return;
    // Must not block: poll may have been cut short by a signal with nothing to read. Reading below
    // the TLS layer is enough, as the bytes are thrown away.
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
  }
}

void ServerStream::Close() {
  boost::system::error_code ignored;
  Socket().shutdown(Tcp::socket::shutdown_both, ignored);
  Socket().close(ignored);
}

}  // namespace dravo::tools
