// The process-wide libcurl multi handle, driven by the event loop. Its
// connection cache is the one pool every HTTP exchange of the process shares.
#pragma once

#include <curl/curl.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <unordered_map>

namespace dravo::http {

class CurlPool {
 public:
  using Done = boost::asio::any_completion_handler<void(CURLcode)>;

  // The pool of the process's loop, made on first use and never destroyed
  // (transfers may still be parked in it when the process ends).
  static CurlPool& Get();

  // Runs the transfer of `easy`; `done` is posted to the loop with its result
  // once the handle has left the multi handle again.
  void Start(CURL* easy, Done done);

 private:
  explicit CurlPool(boost::asio::io_context& loop);

  static int OnSocket(CURL* easy, curl_socket_t fd, int what, void* self, void* socket_data);
  static int OnTimer(CURLM* multi, long timeout_ms, void* self);

  void WaitForEvents();
  void DispatchEvents();
  void Act(curl_socket_t fd, int events);
  void CollectFinished();

  boost::asio::io_context& loop_;
  CURLM* multi_;
  // curl's sockets live in an epoll set of their own, and only that set's
  // descriptor is known to the loop: curl closes its sockets itself, some
  // (the threaded resolver's) without telling us first, and a stale
  // registration in the loop's own reactor could then hit an unrelated
  // socket that reuses the number.
  boost::asio::posix::stream_descriptor events_;
  boost::asio::steady_timer timer_;
  bool timer_armed_ = false;
  uint64_t timer_arming_ = 0;  // counts curl's timer calls
  std::unordered_map<CURL*, Done> running_;
};

}  // namespace dravo::http
