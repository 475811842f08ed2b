// One accepted connection of a substitute server, plain TCP or TLS, usable as a Beast
// synchronous stream. Each connection is served by a thread of its own, so blocking here
// only ever holds that one client.
#pragma once

#include <poll.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <variant>

namespace dravo::tools {

class ServerStream {
 public:
  using Tcp = boost::asio::ip::tcp;
  using TlsStream = boost::asio::ssl::stream<Tcp::socket>;

  // TLS when `tls` is given; the handshake is made by Handshake().
  ServerStream(Tcp::socket socket, boost::asio::ssl::context* tls);

  boost::system::error_code Handshake();
  // A read that finds nothing to read for this long fails with timed_out; zero waits forever.
  void SetIdleTimeout(std::chrono::milliseconds timeout) { idle_timeout_ = timeout; }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    if (!WaitReadable(ec)) return 0;
    return std::visit([&](auto& s) { return s.read_some(buffers, ec); }, stream_);
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    return std::visit([&](auto& s) { return s.write_some(buffers, ec); }, stream_);
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Writes all of `bytes`; false when the peer is gone.
  bool WriteAll(std::string_view bytes);
  // Holds the connection without answering until the peer closes it, discarding what it sends.
  void DrainUntilClosed();
  // The peer's IP address as text ("127.0.0.1"); empty when it cannot be read.
  std::string RemoteAddress();
  // Drops the connection at once (no TLS close_notify: the faults that close want it abrupt).
  void Close();

 private:
  Tcp::socket& Socket();
  bool WaitReadable(boost::system::error_code& ec);

  std::variant<Tcp::socket, TlsStream> stream_;
  std::chrono::milliseconds idle_timeout_{0};
};

}  // namespace dravo::tools
