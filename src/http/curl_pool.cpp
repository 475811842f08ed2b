// libcurl's multi interface on the event loop: socket readiness from a private
// epoll set, curl's timer as a steady_timer, finished transfers handed back
// through the loop.
#include "http/curl_pool.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "diag/output.h"
#include "runtime/runtime.h"

namespace dravo::http {

namespace {

// Idle connections kept for reuse. libcurl's own default follows the number
// of handles added, which lets the cache shrink to almost nothing between
// bursts of requests.
constexpr long kMaxCachedConnections = 64;

// Marks a socket curl has told us about, so that later calls modify its
// registration instead of adding it.
int known_socket_marker;

CURLM* NewMulti() {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
    throw std::runtime_error("curl_global_init failed");
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) throw std::runtime_error("curl_multi_init failed");
  return multi;
}

int NewEpollSet() {
  int fd = epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) throw std::runtime_error("epoll_create1 failed");
  return fd;
}

}  // namespace

CurlPool& CurlPool::Get() {
  static CurlPool* pool = new CurlPool(runtime::Loop());
  return *pool;
}

CurlPool::CurlPool(asio::io_context& loop)
    : loop_(loop), multi_(NewMulti()), events_(loop, NewEpollSet()), timer_(loop) {
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlPool::OnSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlPool::OnTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxCachedConnections);
  WaitForEvents();
}

void CurlPool::Start(CURL* easy, Done done) {
  CURLMcode rc = curl_multi_add_handle(multi_, easy);
  if (rc != CURLM_OK) {
    asio::post(loop_, [done = std::move(done)]() mutable { std::move(done)(CURLE_FAILED_INIT); });
    return;
  }
  running_.emplace(easy, std::move(done));
}

int CurlPool::OnSocket(CURL*, curl_socket_t fd, int what, void* self_ptr, void* socket_data) {
  auto* self = static_cast<CurlPool*>(self_ptr);
  int epoll_fd = self->events_.native_handle();
  epoll_event ev{};
  ev.data.fd = fd;
  if (what == CURL_POLL_REMOVE) {
    // curl closes the socket itself; it may already be gone, which is fine.
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, &ev);
    return 0;
  }
  ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
  if (socket_data == nullptr) {
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0 && errno == EEXIST) {
      epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &ev);
    }
    curl_multi_assign(self->multi_, fd, &known_socket_marker);
  } else if (epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &ev) != 0 && errno == ENOENT) {
    // The descriptor curl knew under this number was closed and the number
    // reused (the threaded resolver closes its pipe before telling us), so
    // the kernel has already dropped the old registration.
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev);
  }
  return 0;
}

int CurlPool::OnTimer(CURLM*, long timeout_ms, void* self_ptr) {
  auto* self = static_cast<CurlPool*>(self_ptr);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // A deadline already waited for is not armed again.
  if (timeout_ms > 0 && self->timer_armed_ &&
      std::chrono::abs(self->timer_.expiry() - deadline) < std::chrono::milliseconds(1)) {
    return 0;
  }
  // Every other call replaces the time-out before it: a handler of an
  // earlier one that still runs finds the count moved on and does nothing.
  const uint64_t arming = ++self->timer_arming_;
  if (timeout_ms < 0) {
    if (self->timer_armed_) self->timer_.cancel();
    self->timer_armed_ = false;
    return 0;
  }
  // Never act from inside this callback: curl may be in the middle of a call.
  auto act = [self, arming](boost::system::error_code ec = {}) {
    if (ec || arming != self->timer_arming_) return;
    self->timer_armed_ = false;
    self->Act(CURL_SOCKET_TIMEOUT, 0);
  };
  if (timeout_ms == 0) {
    // Due now (after every new transfer): a queued handler, which, unlike a
    // timer, does not make the loop re-arm its clock twice.
    asio::post(self->loop_, act);
    return 0;
  }
  self->timer_.expires_at(deadline);
  self->timer_armed_ = true;
  self->timer_.async_wait(act);
  return 0;
}

void CurlPool::WaitForEvents() {
  events_.async_wait(
      asio::posix::stream_descriptor::wait_read, [this](boost::system::error_code ec) {
        if (ec == asio::error::operation_aborted) return;
        if (ec) diag::WriteError("http: waiting for socket events failed: " + ec.message() + "\n");
        DispatchEvents();
        WaitForEvents();
      });
}

void CurlPool::DispatchEvents() {
  epoll_event events[64];
  int n = epoll_wait(events_.native_handle(), events, 64, 0);
  for (int i = 0; i < n; i++) {
    uint32_t e = events[i].events;
    int action = 0;
    if (e & (EPOLLIN | EPOLLHUP | EPOLLERR)) action |= CURL_CSELECT_IN;
    if (e & (EPOLLOUT | EPOLLHUP | EPOLLERR)) action |= CURL_CSELECT_OUT;
    if (e & EPOLLERR) action |= CURL_CSELECT_ERR;
    Act(events[i].data.fd, action);
  }
}

void CurlPool::Act(curl_socket_t fd, int events) {
  int still_running = 0;
  curl_multi_socket_action(multi_, fd, events, &still_running);
  CollectFinished();
}

void CurlPool::CollectFinished() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    // The message belongs to the handle and is gone once it is removed.
    CURL* easy = msg->easy_handle;
    CURLcode result = msg->data.result;
    curl_multi_remove_handle(multi_, easy);
    auto it = running_.find(easy);
    if (it == running_.end()) continue;
    Done done = std::move(it->second);
    running_.erase(it);
    asio::post(loop_, [done = std::move(done), result]() mutable { std::move(done)(result); });
  }
}

}  // namespace dravo::http
