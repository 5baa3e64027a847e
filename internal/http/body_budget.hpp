#pragma once

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <utility>

#include "base/error.hpp"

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
  std::size_t Limit() const { return limit_; }

 private:
  std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// A share of the budget held for one body, from its first byte until its request has ended:
// what the handler made of the body, while it waits for a lock say, is covered by it too.
class BodyReservation {
 public:
  explicit BodyReservation(BodyBudget& budget) : budget_(&budget) {}
  ~BodyReservation() {
    if (held_ == 0) return;
    budget_->Give(held_);
    // The body and what was parsed from it were freed before this: without a trim the
    // allocator keeps the pages of a large request resident for good.
    if (held_ >= kTrimAfter) malloc_trim(0);
  }
  BodyReservation(const BodyReservation&) = delete;
  BodyReservation& operator=(const BodyReservation&) = delete;

  // Holds at least n bytes in total; on failure nothing more is held. A body larger than the
  // whole budget can never be held, however long it waits (TooLarge); one that does not fit
  // beside the others for now is Busy.
  Status Grow(std::size_t n) {
    if (n <= held_) return std::nullopt;
    if (n > budget_->Limit()) return Error("request body too large", ErrorKind::TooLarge);
    if (!budget_->Take(n - held_)) {
      return Error("no memory left for request bodies", ErrorKind::Busy);
    }
    held_ = n;
    return std::nullopt;
  }

 private:
  static constexpr std::size_t kTrimAfter = 8 * 1024 * 1024;

  BodyBudget* budget_;
  std::size_t held_ = 0;
};

}  // namespace vyn::http
