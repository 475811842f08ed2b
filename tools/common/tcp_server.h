// The listening side shared by the substitute servers: parses "HOST:PORT", binds (port 0
// picks a free port), announces the bound address on standard output and serves every
// accepted connection on a thread of its own, so a client held on purpose (a hang, a stall)
// never delays another.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/server_stream.h"

namespace dravo::tools {

// "127.0.0.1:8080" into an endpoint; nullopt when it is not an IPv4 or IPv6 literal
// address followed by ":" and a port from 0 to 65535.
std::optional<boost::asio::ip::tcp::endpoint> ParseListenAddress(const std::string& text);

class TcpServer {
 public:
  // Called on the connection's own thread, after the TLS handshake; `id` numbers the
  // connections this server accepted, from 1.
  using Handler = std::function<void(ServerStream& stream, std::uint64_t id)>;

  // Binds `address`; null and `error` set on failure.
  static std::unique_ptr<TcpServer> Bind(const std::string& address, std::string& error);

  // Prints "<label> HOST:PORT" with the bound port on standard output and flushes it.
  void Announce(const std::string& label) const;
  // Accepts forever; `tls` (may be null) and `handler` must outlive the server.
  void Run(boost::asio::ssl::context* tls, const Handler& handler);
  std::uint64_t accepted() const { return accepted_.load(); }

 private:
  TcpServer() : acceptor_(io_) {}

  boost::asio::io_context io_;  // never run: every operation here is synchronous
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<std::uint64_t> accepted_{0};
};

// A TLS server context with the given certificate chain and key; null and `error`
// set when a file cannot be used.
std::unique_ptr<boost::asio::ssl::context> MakeTlsContext(const std::string& cert_file,
                                                          const std::string& key_file,
                                                          std::string& error);

}  // namespace dravo::tools
