#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/wakeup.hpp"

namespace vyn::async {

namespace asio = boost::asio;

// A counting semaphore for coroutines on any event loop: at most `count` holders at once, the
// others waiting in the order they asked, without holding up their loops. With one slot it is
// a lock that can be held across co_await.
class AsyncSlots {
 public:
  explicit AsyncSlots(std::size_t count) : free_(count) {}

  // False when the caller was cancelled before a slot came to it.
  asio::awaitable<bool> Acquire() {
    Wakeup turn(co_await asio::this_coro::executor);
    {
      std::lock_guard lock(mu_);
      if (free_ > 0 && queue_.empty()) {
        --free_;
        co_return true;
      }
      queue_.push_back(turn.Waker());
    }
    if (co_await turn.Wait()) co_return true;
    {
      std::lock_guard lock(mu_);
      auto it = std::find(queue_.begin(), queue_.end(), turn.Waker());
      if (it != queue_.end()) {
        queue_.erase(it);
        co_return false;
      }
    }
    // The slot was handed over just as the caller gave up: it goes to the next in line.
    Release();
    co_return false;
  }

  // Hands the slot to the first in line. A waiter that gives up takes itself out of the line,
  // or passes on a slot that reached it meanwhile, so none is lost.
  void Release() {
    std::optional<Wakeup::Handle> next;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) {
        ++free_;
        return;
      }
      next = queue_.front();
      queue_.pop_front();
    }
    next->Wake();
  }

 private:
  std::mutex mu_;
  std::size_t free_;
  std::deque<Wakeup::Handle> queue_;
};

// Holds one slot until it goes out of scope.
class SlotHold {
 public:
  explicit SlotHold(AsyncSlots& slots) : slots_(&slots) {}
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
  ~SlotHold() { slots_->Release(); }

 private:
  AsyncSlots* slots_;
};

}  // namespace vyn::async
