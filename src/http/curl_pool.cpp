// libcurl's multi interface on the event loop: socket readiness from a private
// epoll set, curl's timer as a steady_timer, finished transfers handed back
// to their waiting tasks on the loop.
#include "http/curl_pool.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "diag/journal.h"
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

// Puts `fd` in the epoll set with `events`. `present` says whether the set
// should have it already; when that is wrong (a number closed and reused
// behind our back), the other operation is tried.
void Register(int epoll_fd, curl_socket_t fd, uint32_t events, bool present) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  if (epoll_ctl(epoll_fd, present ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) == 0) return;
  if (present && errno == ENOENT) epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev);
  if (!present && errno == EEXIST) epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &ev);
}

void Unregister(int epoll_fd, curl_socket_t fd) {
  epoll_event ev{};  // ignored, but old kernels want one
  epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, &ev);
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
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &CurlPool::OnSocketOpened);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, this);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &CurlPool::OnSocketClosing);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
  in_start_ = true;
  in_add_handle_ = true;
  CURLMcode rc = curl_multi_add_handle(multi_, easy);
  in_add_handle_ = false;
  if (rc != CURLM_OK) {
    in_start_ = false;
    asio::post(loop_, [done = std::move(done)]() mutable {
      std::move(done)(boost::system::error_code(), CURLE_FAILED_INIT);
    });
    return;
  }
  if (auto slot = done.get_cancellation_slot(); slot.is_connected()) {
    // Cleared before `done` is called, so it never outlives the transfer.
    slot.assign([this, easy](asio::cancellation_type type) {
      if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial)) !=
          asio::cancellation_type::none) {
        Cancel(easy);
      }
    });
  }
  running_.emplace(easy, std::move(done));
  // curl asks for a run at once after every new transfer: made here, where
  // curl is in no call of its own, so the request goes out now instead of
  // from a handler queued on the loop.
  ActIfDue();
  in_start_ = false;
}

int CurlPool::OnSocket(CURL*, curl_socket_t fd, int what, void* self_ptr, void* socket_data) {
  auto* self = static_cast<CurlPool*>(self_ptr);
  // CURL_POLL_REMOVE asks for neither.
  const uint32_t events =
      ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
  if (auto it = self->connections_.find(fd); it != self->connections_.end()) {
    self->WatchConnection(it->second, fd, events);
  } else {
    self->WatchOther(fd, events, socket_data != nullptr);
  }
  return 0;
}

void CurlPool::WatchConnection(Watch& watch, curl_socket_t fd, uint32_t events) {
  watch.wanted = events != 0;
  if (!watch.wanted) {
    // Kept in the set while curl keeps the connection for reuse; only a
    // wait for writing goes, since an idle socket could always write.
    if (watch.registered & EPOLLOUT) {
      Unregister(events_.native_handle(), fd);
      watch.registered = 0;
    }
    return;
  }
  if (watch.registered == events) return;
  Register(events_.native_handle(), fd, events, watch.registered != 0);
  watch.registered = events;
}

void CurlPool::WatchOther(curl_socket_t fd, uint32_t events, bool known) {
  if (events == 0) {
    // curl closes the socket itself; it may already be gone, which is fine.
    Unregister(events_.native_handle(), fd);
    return;
  }
  // A number curl knew may have been closed and reused meanwhile (the
  // threaded resolver closes its pipe before telling us), in which case the
  // kernel has already dropped the old registration.
  Register(events_.native_handle(), fd, events, known);
  if (!known) curl_multi_assign(multi_, fd, &known_socket_marker);
}

int CurlPool::OnSocketOpened(void* self_ptr, curl_socket_t fd, curlsocktype purpose) {
  auto* self = static_cast<CurlPool*>(self_ptr);
  if (purpose == CURLSOCKTYPE_IPCXN) self->connections_[fd] = Watch{};
  return CURL_SOCKOPT_OK;
}

int CurlPool::OnSocketClosing(void* self_ptr, curl_socket_t fd) {
  auto* self = static_cast<CurlPool*>(self_ptr);
  if (auto it = self->connections_.find(fd); it != self->connections_.end()) {
    // Out of the set before the close: a copy of the socket that a child
    // process inherited would otherwise keep its registration alive.
    if (it->second.registered != 0) Unregister(self->events_.native_handle(), fd);
    self->connections_.erase(it);
  }
  return close(fd);
}

int CurlPool::OnTimer(CURLM*, long timeout_ms, void* self_ptr) {
  auto* self = static_cast<CurlPool*>(self_ptr);
  if (timeout_ms < 0) {
    // The timer's wait, if one is armed, ends with nothing due.
    self->due_.reset();
    return 0;
  }
  self->due_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
  if (timeout_ms > 0) {
    self->ArmTimer();
  } else if (!self->in_add_handle_) {
    // Never act from inside this callback: curl may be in the middle of a
    // call. (Start acts itself once add_handle has returned.)
    asio::post(self->loop_, [self] { self->ActIfDue(); });
  }
  return 0;
}

void CurlPool::ArmTimer() {
  // A wait that ends no later than the deadline serves: when it ends, the
  // rest is waited for then. So the per-transfer time-outs, each a little
  // later than the one before, cost no new wait each.
  if (timer_expiry_ && *timer_expiry_ <= *due_) return;
  timer_expiry_ = *due_;
  // Replaces the wait before: its handler finds the count moved on.
  const uint64_t arming = ++timer_arming_;
  timer_.expires_at(*due_);
  timer_.async_wait([this, arming](boost::system::error_code) {
    if (arming != timer_arming_) return;
    timer_expiry_.reset();
    ActIfDue();
  });
}

void CurlPool::ActIfDue() {
  if (!due_) return;
  if (*due_ > Clock::now()) {
    ArmTimer();
    return;
  }
  due_.reset();
  Act(CURL_SOCKET_TIMEOUT, 0);
}

void CurlPool::WaitForEvents() {
  events_.async_wait(
      asio::posix::stream_descriptor::wait_read, [this](boost::system::error_code ec) {
        if (ec == asio::error::operation_aborted) return;
        if (ec) {
          diag::WriteError(std::string(diag::PriorityPrefix(diag::Priority::kError)) +
                           "http: waiting for socket events failed: " + ec.message() + "\n");
        }
        DispatchEvents();
        WaitForEvents();
      });
}

void CurlPool::DispatchEvents() {
  epoll_event events[64];
  int n = epoll_wait(events_.native_handle(), events, 64, 0);
  for (int i = 0; i < n; i++) {
    const curl_socket_t fd = events[i].data.fd;
    if (auto it = connections_.find(fd); it != connections_.end() && !it->second.wanted) {
      // A kept connection that the peer closed (or wrote to) while idle:
      // out of the set until curl wants it again, when it finds it dead.
      Unregister(events_.native_handle(), fd);
      it->second.registered = 0;
      continue;
    }
    uint32_t e = events[i].events;
    int action = 0;
    if (e & (EPOLLIN | EPOLLHUP | EPOLLERR)) action |= CURL_CSELECT_IN;
    if (e & (EPOLLOUT | EPOLLHUP | EPOLLERR)) action |= CURL_CSELECT_OUT;
    if (e & EPOLLERR) action |= CURL_CSELECT_ERR;
    Act(fd, action);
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
    done.get_cancellation_slot().clear();
    if (in_start_) {
      // Never from inside Start, whose caller has not begun to wait yet.
      asio::post(loop_, [done = std::move(done), result]() mutable {
        std::move(done)(boost::system::error_code(), result);
      });
    } else {
      // A handler of the loop, outside any call of curl's: the waiting task
      // goes on here rather than from a handler queued behind this one.
      std::move(done)(boost::system::error_code(), result);
    }
  }
}

void CurlPool::Cancel(CURL* easy) {
  auto it = running_.find(easy);
  if (it == running_.end()) return;
  Done done = std::move(it->second);
  running_.erase(it);
  done.get_cancellation_slot().clear();
  // Cancellations come from the loop's own handlers, never from inside a call
  // of curl's, so the handle can leave at once: its connection is closed
  // (curl keeps no half-used one) and nothing of it runs any more.
  curl_multi_remove_handle(multi_, easy);
  // Completed from a handler of its own, as Asio's own operations are, not
  // from inside whatever emitted the cancellation.
  asio::post(loop_, [done = std::move(done)]() mutable {
    std::move(done)(asio::error::operation_aborted, CURLE_ABORTED_BY_CALLBACK);
  });
}

}  // namespace dravo::http
