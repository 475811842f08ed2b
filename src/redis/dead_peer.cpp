// Setting the keepalive and user time-out options.
#include "redis/dead_peer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace dravo::redis {

// Applies the options in table order and stops at the first one refused, leaving the earlier ones
// set on the socket.
boost::system::error_code WatchForDeadPeer(boost::asio::ip::tcp::socket& socket) {
  // The kernel takes keepalive times in seconds but the user time-out in milliseconds: 15 + 5 * 3
  // = 30 seconds goes in as 30000.
  struct Option {
    int level, name, value;
  } const options[] = {
      {SOL_SOCKET, SO_KEEPALIVE, 1},
      {IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(kKeepaliveIdle.count())},
      {IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(kKeepaliveInterval.count())},
      {IPPROTO_TCP, TCP_KEEPCNT, kKeepaliveProbes},
      {IPPROTO_TCP, TCP_USER_TIMEOUT,
       static_cast<int>(std::chrono::milliseconds(kUnacknowledgedLimit).count())},
  };
  for (const Option& o : options) {
    if (::setsockopt(socket.native_handle(), o.level, o.name, &o.value, sizeof o.value) != 0) {
      // Read errno before any other call can overwrite it.
      return {errno, boost::system::system_category()};
    }
  }
  return {};
}

}  // namespace dravo::redis
