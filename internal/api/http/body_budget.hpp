#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

namespace vyn::http {

// Memory for request bodies, shared by every connection of a server, so that many clients
// sending large bodies at once cannot together exhaust the agent.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}

  bool Take(std::size_t n) {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  void Give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t Used() const { return used_.load(std::memory_order_relaxed); }

 private:
  std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// A share of the budget held for one body; given back when the body is gone.
class BodyReservation {
 public:
  explicit BodyReservation(BodyBudget& budget) : budget_(&budget) {}
  ~BodyReservation() {
    if (held_ > 0) budget_->Give(held_);
  }
  BodyReservation(const BodyReservation&) = delete;
  BodyReservation& operator=(const BodyReservation&) = delete;

  // Holds at least n bytes in total; false (and nothing more held) when the budget is spent.
  bool Grow(std::size_t n) {
    if (n <= held_) return true;
    if (!budget_->Take(n - held_)) return false;
    held_ = n;
    return true;
  }

 private:
  BodyBudget* budget_;
  std::size_t held_ = 0;
};

}  // namespace vyn::http
