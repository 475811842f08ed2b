// The messages of posts that got no answer. They are the texts this system has
// always logged for these failures (the error entries that operators and their
// alerts read), so each names the cause in the same words whichever client
// made the post.
#pragma once

#include <boost/system/error_code.hpp>
#include <chrono>
#include <string>
#include <string_view>

namespace dravo::logship {

// How long the post had run when it failed, in whole milliseconds.
using Elapsed = std::chrono::milliseconds;

// The host's name did not resolve.
std::string ResolveFailure(std::string_view host);
// No connection could be made to host:port (`error` is the system's reason).
std::string ConnectFailure(std::string_view host, int port, Elapsed elapsed,
                           const boost::system::error_code& error);
// The request could not be written.
std::string SendFailure(const boost::system::error_code& error);
// Reading failed before a byte of the answer, or within its head.
std::string ReceiveFailure(const boost::system::error_code& error);
// The connection ended before a byte of the answer.
std::string NothingReturned();
// What came back is no HTTP/1.x answer (`detail` says what is wrong with it).
std::string WeirdReply(std::string_view detail);
// The post's time-out ended it before the final head: while connecting or after.
std::string TimedOut(Elapsed elapsed, bool connected);
// The last head was a 1xx the post did not ask for, and no final head followed.
std::string NoFinalHead(int status);

}  // namespace dravo::logship
