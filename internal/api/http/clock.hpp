#pragma once

#include <atomic>
#include <chrono>
#include <memory>

namespace vyn::http {

using TimePoint = std::chrono::steady_clock::time_point;
inline constexpr TimePoint kNever = TimePoint::max();

// The time that connection deadlines are measured in. The server is given one, so that tests
// can move time instead of waiting for it.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
};

// The monotonic clock at the kernel's tick (a few milliseconds). Deadlines are checked that
// coarsely anyway, and reading this clock costs far less than the precise one.
std::shared_ptr<const Clock> CoarseClock();

// A clock that stands still until it is moved; safe to read from any thread.
class ManualClock final : public Clock {
 public:
  TimePoint Now() const override { return TimePoint(std::chrono::nanoseconds(ns_.load())); }
  void Advance(std::chrono::nanoseconds d) { ns_ += d.count(); }

 private:
  std::atomic<std::int64_t> ns_{std::chrono::nanoseconds(std::chrono::hours(1)).count()};
};

}  // namespace vyn::http
