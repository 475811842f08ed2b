// The process-wide libcurl multi handle, driven by the event loop. Its
// connection cache is the one pool every HTTP exchange of the process shares.
#pragma once

#include <curl/curl.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_map>

namespace dravo::http {

class CurlPool {
 public:
  // The error is operation_aborted for a cancelled transfer, whose CURLcode
  // then means nothing.
  using Done = boost::asio::any_completion_handler<void(boost::system::error_code, CURLcode)>;

  // The pool of the process's loop, made on first use and never destroyed
  // (transfers may still be parked in it when the process ends).
  static CurlPool& Get();

  // Runs the transfer of `easy`; `done` gets its result once the handle has
  // left the multi handle again, never before Start has returned. A
  // cancellation (terminal or partial) through `done`'s slot takes the handle
  // off the multi handle at once and completes the transfer as aborted.
  void Start(CURL* easy, Done done);

 private:
  using Clock = std::chrono::steady_clock;

  // A connection socket of curl's in the private epoll set.
  struct Watch {
    uint32_t registered = 0;  // the events the set has for it, 0 when not in it
    bool wanted = false;      // whether curl waits for them now
  };

  explicit CurlPool(boost::asio::io_context& loop);

  static int OnSocket(CURL* easy, curl_socket_t fd, int what, void* self, void* socket_data);
  static int OnTimer(CURLM* multi, long timeout_ms, void* self);
  static int OnSocketOpened(void* self, curl_socket_t fd, curlsocktype purpose);
  static int OnSocketClosing(void* self, curl_socket_t fd);

  void WatchConnection(Watch& watch, curl_socket_t fd, uint32_t events);
  void WatchOther(curl_socket_t fd, uint32_t events, bool known);
  void ArmTimer();
  void ActIfDue();
  void WaitForEvents();
  void DispatchEvents();
  void Act(curl_socket_t fd, int events);
  void CollectFinished();
  void Cancel(CURL* easy);

  boost::asio::io_context& loop_;
  CURLM* multi_;
  // curl's sockets live in an epoll set of their own, and only that set's
  // descriptor is known to the loop: curl closes its sockets itself, some
  // (the threaded resolver's) without telling us first, and a stale
  // registration in the loop's own reactor could then hit an unrelated
  // socket that reuses the number.
  boost::asio::posix::stream_descriptor events_;
  // Connection sockets, from their opening to their closing (both seen
  // through curl's callbacks). An idle one stays in the set, so that reusing
  // a kept connection costs no change of the set.
  std::unordered_map<curl_socket_t, Watch> connections_;
  // When curl next wants to act on its time-outs, and the one wait of the
  // loop's timer, armed no later than that.
  std::optional<Clock::time_point> due_;
  boost::asio::steady_timer timer_;
  std::optional<Clock::time_point> timer_expiry_;
  uint64_t timer_arming_ = 0;  // counts the timer's waits
  // Inside Start, transfers that end are handed back through the loop's
  // queue; inside its add_handle, a run curl asks for at once is left to
  // Start.
  bool in_start_ = false;
  bool in_add_handle_ = false;
  std::unordered_map<CURL*, Done> running_;
};

}  // namespace dravo::http
