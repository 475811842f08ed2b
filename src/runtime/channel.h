// Queues between tasks on the loop.
//  - RendezvousQueue: no buffer; Send returns only once a receiver has taken the
//    item, and waiting senders are served in the order they began to wait.
//  - PeriodicTimer: a tick every period, the first one period after the start;
//    while nobody waits it holds one tick and drops later ones.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/runtime.h"

namespace dravo::runtime {

template <class T>
class RendezvousQueue {
 public:
  RendezvousQueue() : channel_(Loop().get_executor(), 0) {}

  // Returns the channel's own operation rather than wrapping it in a
  // coroutine: a waiting sender then costs no frame of its own.
  Task<void> Send(T item) {
    return channel_.async_send(boost::system::error_code{}, std::move(item), asio::use_awaitable);
  }
  Task<T> Receive() { co_return co_await channel_.async_receive(asio::use_awaitable); }

 private:
  asio::experimental::channel<void(boost::system::error_code, T)> channel_;
};

class PeriodicTimer {
 public:
  explicit PeriodicTimer(std::chrono::nanoseconds period);
  ~PeriodicTimer();
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

  // Waits for the next tick; a held tick ends the wait at once.
  Task<void> Tick();
  // Stops the ticks; a later Tick never completes.
  void Stop();

  struct State;  // shared with the task that feeds the ticks

 private:
  std::shared_ptr<State> state_;
};

}  // namespace dravo::runtime
