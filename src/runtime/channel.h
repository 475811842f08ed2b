// Queues between tasks on the loop.
//  - RendezvousQueue: no buffer; items are taken by a receiver in the order
//    their senders began to wait. A sender either waits in Send until its
//    item is taken, or hands over an Offer that makes the item at the take and
//    starts what follows, so that a sender with nothing else to do holds no
//    frame while it waits: only its own data.
//  - PeriodicTimer: a tick every period, the first one period after the start;
//    while nobody waits it holds one tick and drops later ones.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <deque>
#include <memory>

#include "runtime/notifier.h"
#include "runtime/runtime.h"

namespace dravo::runtime {

template <class T>
class RendezvousQueue {
 public:
  // A sender that waits as data, without a frame of its own: asked for its
  // item when a receiver takes it, and destroyed after.
  class Offer {
   public:
    virtual ~Offer() = default;
    // Gives the item and starts whatever is to follow the take. It runs inside
    // the receiver's take, so it should start work (spawn a task, wake a
    // waiter), not do it.
    virtual T Take() = 0;
  };

  // Queues `offer` behind the senders already waiting and returns at once;
  // a receiver takes it in a turn of its own, never inside Hand.
  void Hand(std::unique_ptr<Offer> offer) {
    waiting_.push_back(std::move(offer));
    arrived_.NotifyAll();
  }

  // Returns once a receiver has taken the item. A cancelled send withdraws its
  // item and throws operation_aborted.
  Task<void> Send(T item) {
    auto state = std::make_shared<SendState>(co_await asio::this_coro::executor);
    auto offer = std::make_unique<WaitingSend>(std::move(item), state);
    const Offer* mine = offer.get();
    Hand(std::move(offer));
    co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (state->taken) co_return;
    std::erase_if(waiting_, [mine](const auto& o) { return o.get() == mine; });
    throw boost::system::system_error(asio::error::operation_aborted);
  }

  // Takes the item of the sender that has waited longest, waiting for one
  // when there is none.
  Task<T> Receive() {
    // A cancelled wait returns, and the next one throws.
    while (waiting_.empty()) {
      co_await arrived_.WaitUntil(std::chrono::steady_clock::time_point::max());
    }
    std::unique_ptr<Offer> first = std::move(waiting_.front());
    waiting_.pop_front();
    co_return first->Take();
  }

  // Senders whose item has not been taken yet.
  std::size_t waiting() const { return waiting_.size(); }

 private:
  struct SendState {
    explicit SendState(const asio::any_io_executor& ex)
        : timer(ex, std::chrono::steady_clock::time_point::max()) {}
    asio::steady_timer timer;  // cancelled when the item is taken
    bool taken = false;
  };
  class WaitingSend final : public Offer {
   public:
    WaitingSend(T item, std::shared_ptr<SendState> state)
        : item_(std::move(item)), state_(std::move(state)) {}
    T Take() override {
      state_->taken = true;
      state_->timer.cancel();
      return std::move(item_);
    }

   private:
    T item_;
    std::shared_ptr<SendState> state_;
  };

  std::deque<std::unique_ptr<Offer>> waiting_;
  Notifier arrived_;  // wakes a receiver that waits for a sender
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

  struct State;  // shared with the timer's wait for the next tick

 private:
  std::shared_ptr<State> state_;
};

}  // namespace dravo::runtime
