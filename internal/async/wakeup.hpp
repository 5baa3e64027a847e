#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vyn::async {

// A one-shot wake-up for a coroutine on one event loop, given from any thread. Work shared
// between loops (a run another request started, a free slot) hands its result over this way,
// and the waiter resumes on its own loop.
//
// The waiter alone owns the timer it sleeps on; a waker holds a Handle, which reaches the timer
// only from the waiter's loop. So a timer is never destroyed on another thread, nor after its
// loop is gone.
class Wakeup {
  struct Signal {
    std::atomic<bool> woken{false};
    boost::asio::any_io_executor executor;
    std::weak_ptr<boost::asio::steady_timer> timer;
  };

 public:
  // What wakers keep. Copyable; cheap.
  class Handle {
   public:
    // Thread-safe. The timer is set in the past rather than cancelled, so that a wake-up given
    // before the waiter reaches Wait is not lost.
    void Wake() const {
      signal_->woken.store(true, std::memory_order_release);
      boost::asio::post(signal_->executor, [timer = signal_->timer] {
        if (auto t = timer.lock()) t->expires_at(boost::asio::steady_timer::time_point::min());
      });
    }
    bool operator==(const Handle& other) const { return signal_ == other.signal_; }

   private:
    friend class Wakeup;
    explicit Handle(std::shared_ptr<Signal> signal) : signal_(std::move(signal)) {}
    std::shared_ptr<Signal> signal_;
  };

  explicit Wakeup(boost::asio::any_io_executor executor)
      : timer_(std::make_shared<boost::asio::steady_timer>(
            executor, boost::asio::steady_timer::time_point::max())),
        signal_(std::make_shared<Signal>()) {
    signal_->executor = std::move(executor);
    signal_->timer = timer_;
  }

  Handle Waker() const { return Handle(signal_); }

  // Returns true once woken; false when the caller was cancelled first.
  boost::asio::awaitable<bool> Wait() {
    if (!signal_->woken.load(std::memory_order_acquire)) {
      co_await timer_->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    co_return signal_->woken.load(std::memory_order_acquire);
  }

 private:
  std::shared_ptr<boost::asio::steady_timer> timer_;
  std::shared_ptr<Signal> signal_;
};

}  // namespace vyn::async
