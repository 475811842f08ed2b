// TCP options that let a Redis connection notice a server that vanished
// without closing (power loss, partition, fail-over): without them a blocking
// pop waits forever on a path that is gone, since nothing is sent on it.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>

namespace dravo::redis {

// Keepalive probes start after this long without traffic, as the usual network
// runtimes of services do, and a few unanswered ones end the connection.
inline constexpr std::chrono::seconds kKeepaliveIdle{15};
inline constexpr std::chrono::seconds kKeepaliveInterval{5};
inline constexpr int kKeepaliveProbes = 3;
// Written bytes left unacknowledged this long end the connection too. It is
// the time the probes take, which the kernel then also uses to end them.
inline constexpr std::chrono::seconds kUnacknowledgedLimit =
    kKeepaliveIdle + kKeepaliveInterval * kKeepaliveProbes;

// Sets the options on a connected socket.
boost::system::error_code WatchForDeadPeer(boost::asio::ip::tcp::socket& socket);

}  // namespace dravo::redis
