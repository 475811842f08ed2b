// Queues between tasks on the loop.
//  - RendezvousQueue: no buffer; a sender's item is taken by a receiver in the
//    order the senders began to wait. A sender either waits in Send until its
//    item is taken, or hands it over with Hand and is told once it is taken,
//    so that a sender that has nothing else to do holds no frame while it
//    waits: only its item and what is to happen next.
//  - PeriodicTimer: a tick every period, the first one period after the start;
//    while nobody waits it holds one tick and drops later ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/notifier.h"
#include "runtime/runtime.h"

namespace dravo::runtime {

template <class T>
class RendezvousQueue {
 public:
  // Runs inside the receiver's take, so it should only start work (spawn a
  // task, wake a waiter), not do it.
  using OnTaken = asio::any_completion_handler<void()>;

  // Queues `item` behind the senders already waiting and returns at once;
  // `on_taken` runs when a receiver takes the item.
  void Hand(T item, OnTaken on_taken) {
    waiting_.push_back(Waiting{std::move(item), std::move(on_taken), 0});
    arrived_.NotifyAll();
  }

  // Returns once a receiver has taken the item. A cancelled send withdraws its
  // item and throws operation_aborted.
  Task<void> Send(T item) {
    auto state = std::make_shared<SendState>(co_await asio::this_coro::executor);
    const uint64_t ticket = ++last_ticket_;
    waiting_.push_back(Waiting{std::move(item),
                               [state] {
                                 state->taken = true;
                                 state->timer.cancel();
                               },
                               ticket});
    arrived_.NotifyAll();
    co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (state->taken) co_return;
    Withdraw(ticket);
    throw boost::system::system_error(asio::error::operation_aborted);
  }

  // Takes the item of the sender that has waited longest, waiting for one
  // when there is none.
  Task<T> Receive() {
    // A cancelled wait returns, and the next one throws.
    while (waiting_.empty()) co_await arrived_.WaitUntil(std::chrono::steady_clock::time_point::max());
    Waiting first = std::move(waiting_.front());
    waiting_.pop_front();
    std::move(first.on_taken)();
    co_return std::move(first.item);
  }

  // Senders whose item has not been taken yet.
  std::size_t waiting() const { return waiting_.size(); }

 private:
  struct Waiting {
    T item;
    OnTaken on_taken;
    uint64_t ticket;  // a waiting Send's, to withdraw it; 0 for Hand
  };
  struct SendState {
    explicit SendState(const asio::any_io_executor& ex)
        : timer(ex, std::chrono::steady_clock::time_point::max()) {}
    asio::steady_timer timer;  // cancelled when the item is taken
    bool taken = false;
  };

  void Withdraw(uint64_t ticket) {
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if (it->ticket == ticket) {
        waiting_.erase(it);
        return;
      }
    }
  }

  std::deque<Waiting> waiting_;
  Notifier arrived_;  // wakes a receiver that waits for a sender
  uint64_t last_ticket_ = 0;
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
