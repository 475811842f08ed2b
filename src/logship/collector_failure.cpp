// The wording of each failure of a post.
#include "logship/collector_failure.h"

namespace dravo::logship {

namespace {

// The text comes from the error code's own category, so its wording can differ between platforms
// while the words around it stay fixed.
std::string Reason(const boost::system::error_code& error) { return error.message(); }

}  // namespace

std::string ResolveFailure(std::string_view host) {
  // The view is copied into a string because a literal and a string_view cannot be joined with +.
  return "Couldn't resolve host name: Could not resolve host: " + std::string(host);
}

std::string ConnectFailure(std::string_view host, int port, Elapsed elapsed,
                           const boost::system::error_code& error) {
  // For host logs, port 80 and 12 ms this begins "Couldn't connect to server: Failed to connect to
  // logs port 80 after 12 ms", and the system's reason closes it in parentheses.
  return "Couldn't connect to server: Failed to connect to " + std::string(host) + " port " +
         std::to_string(port) + " after " + std::to_string(elapsed.count()) +
         " ms: Couldn't connect to server (" + Reason(error) + ")";
}

std::string SendFailure(const boost::system::error_code& error) {
  return "Failed sending data to the peer: Send failure: " + Reason(error);
}

std::string ReceiveFailure(const boost::system::error_code& error) {
  return "Failure when receiving data from the peer: Recv failure: " + Reason(error);
}

std::string NothingReturned() {
  return "Server returned nothing (no headers, no data): Empty reply from server";
}

std::string WeirdReply(std::string_view detail) {
  return "Weird server reply: " + std::string(detail);
}

std::string TimedOut(Elapsed elapsed, bool connected) {
  const std::string ms = std::to_string(elapsed.count());
  if (!connected) return "Timeout was reached: Connection timed out after " + ms + " milliseconds";
  // The 0 is part of the fixed text, not a count: the function is given no number of bytes.
  return "Timeout was reached: Operation timed out after " + ms +
         " milliseconds with 0 bytes received";
}

std::string NoFinalHead(int status) {
  return "no final answer: the server's last head has status " + std::to_string(status) +
         ", below 200";
}

}  // namespace dravo::logship
