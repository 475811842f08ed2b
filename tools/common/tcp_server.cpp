/*
 * Opens a listening socket and hands each accepted connection to a detached thread, which makes
 * the handshake, calls the handler and closes. Bind comes first, as the constructor is private;
 * Announce can then report the port before Run takes over the calling thread for good. Bind and
 * MakeTlsContext give their failures back as a null pointer and an error text.
 */
#include "common/tcp_server.h"

#include <charconv>
#include <cstdio>
#include <thread>

namespace dravo::tools {

using boost::asio::ip::tcp;

std::optional<tcp::endpoint> ParseListenAddress(const std::string& text) {
  // The last colon splits host from port, so "[::1]:8080" gives "[::1]" and "8080"; the brackets
  // are then removed to leave the bare address.
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::string host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The end check refuses trailing characters, as in "80x", and a value too large for unsigned
  // sets ec.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port > 65535) {
    return std::nullopt;
  }
  boost::system::error_code bad;
  auto ip = boost::asio::ip::make_address(host, bad);
  if (bad) return std::nullopt;
  return tcp::endpoint(ip, static_cast<unsigned short>(port));
}

std::unique_ptr<TcpServer> TcpServer::Bind(const std::string& address, std::string& error) {
  auto endpoint = ParseListenAddress(address);
  if (!endpoint) {
    error = "invalid listen address (want HOST:PORT): " + address;
    return nullptr;
  }
  std::unique_ptr<TcpServer> server(new TcpServer());
  boost::system::error_code ec;
  server->acceptor_.open(endpoint->protocol(), ec);
  // Has to be set before bind to have effect; it lets a restarted server take a port whose old
  // connections linger in TIME_WAIT.
  if (!ec) server->acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) server->acceptor_.bind(*endpoint, ec);
  if (!ec) server->acceptor_.listen(tcp::acceptor::max_listen_connections, ec);
  if (ec) {
    error = "cannot listen on " + address + ": " + ec.message();
    return nullptr;
  }
  return server;
}

void TcpServer::Announce(const std::string& label) const {
  // Asks the socket, not the caller's text, because port 0 is replaced by a real one at bind.
  auto local = acceptor_.local_endpoint();
  std::string host = local.address().to_string();
  if (local.address().is_v6()) host = "[" + host + "]";
  std::printf("%s %s:%u\n", label.c_str(), host.c_str(), static_cast<unsigned>(local.port()));
  // Standard output to a pipe is fully buffered, so without the flush a reader could wait for this
  // line indefinitely.
  std::fflush(stdout);
}

void TcpServer::Run(boost::asio::ssl::context* tls, const Handler& handler) {
  while (true) {
    tcp::socket socket(io_);
    boost::system::error_code ec;
    acceptor_.accept(socket, ec);
    if (ec) {
      // Out of descriptors or a connection reset before accept: keep serving the others.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    std::uint64_t id = ++accepted_;
    // The thread owns the socket but holds the handler by reference, so the handler must last as
    // long as any connection. "mutable" allows the socket to be moved out of the closure.
    std::thread([tls, &handler, id, socket = std::move(socket)]() mutable {
      ServerStream stream(std::move(socket), tls);
      boost::system::error_code handshake_error = stream.Handshake();
      if (!handshake_error) handler(stream, id);  // a client that rejects the certificate ends here
      stream.Close();
    }).detach();
  }
}

std::unique_ptr<boost::asio::ssl::context> MakeTlsContext(const std::string& cert_file,
                                                          const std::string& key_file,
                                                          std::string& error) {
  namespace ssl = boost::asio::ssl;
  auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
  boost::system::error_code ec;
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                           ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                           ssl::context::no_tlsv1_1,
                       ec);
  if (!ec) context->use_certificate_chain_file(cert_file, ec);
  if (!ec) context->use_private_key_file(key_file, ssl::context::pem, ec);
  if (ec) {
    error = "cannot use certificate " + cert_file + " / key " + key_file + ": " + ec.message();
    return nullptr;
  }
  return context;
}

}  // namespace dravo::tools
