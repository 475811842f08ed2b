// The byte stream of one Redis connection: plain TCP, or TLS over it through
// Asio's SSL stream. Dialling (name look-up, connect, the dead-peer options
// of dead_peer.h, and over TLS the handshake that verifies the server's
// certificate and name) and moving bytes; what the bytes mean is the
// connection's (connection.h).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "diag/error.h"
#include "runtime/runtime.h"

namespace dravo::redis {

class Transport {
 public:
  using Feed = std::function<void(const char* data, size_t size)>;

  // With `tls` the stream is TLS made from that context; without, plain TCP.
  explicit Transport(std::shared_ptr<asio::ssl::context> tls);
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Dials `address` (host:port). Over TLS the server's certificate must
  // verify and name the host (a DNS name, sent as SNI too, or an IP address);
  // a failed check is the error, never a fall back to plain TCP.
  Task<Err> Connect(std::string address);

  // "tcp local->remote" or "tls local->remote" once connected, else the address dialled.
  const std::string& name() const { return name_; }

  // Waits for some bytes and reads them.
  Task<std::pair<boost::system::error_code, size_t>> ReadSome(std::vector<char>& buffer);
  // Writes all of `bytes`.
  Task<boost::system::error_code> Write(const std::string& bytes);
  // Writes what the stream takes at once without waiting, and how much that
  // was. A TLS stream takes nothing this way: its records go out with Write.
  size_t TryWrite(const std::string& bytes, boost::system::error_code& ec);
  // Waits until the server sent something, feeds all that has come to
  // `feed`, and gives the error that ended the stream, if it ended (after
  // feeding what came before the end).
  Task<boost::system::error_code> Receive(std::vector<char>& buffer, const Feed& feed);

  // Ends the stream: a dial, read or write under way ends with an error.
  void Close();

 private:
  Task<Err> Handshake(std::string host);
  boost::system::error_code ReadAvailable(std::vector<char>& buffer, const Feed& feed);

  std::shared_ptr<asio::ssl::context> tls_context_;
  asio::ip::tcp::resolver resolver_;
  asio::ip::tcp::socket socket_;
  std::optional<asio::ssl::stream<asio::ip::tcp::socket&>> tls_;
  std::string name_;
};

}  // namespace dravo::redis
