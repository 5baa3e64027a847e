#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>

namespace vyn {

using TimePoint = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
inline constexpr TimePoint kNever = TimePoint::max();

// Where every part of the agent reads the time. One is made in main and handed down, so that
// tests move time instead of waiting for it; nothing else asks a clock.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  // The monotonic clock at the kernel's tick (a few milliseconds): deadlines, which are checked
  // that coarsely anyway, and reading it costs far less than the precise one.
  virtual TimePoint Now() const = 0;
  // The monotonic clock at full precision: how long an nft run or a request took.
  virtual TimePoint PreciseNow() const = 0;
  // The calendar: log lines, Date fields, certificate validity, when a run happened.
  virtual WallTime WallNow() const = 0;

  std::time_t WallSeconds() const { return std::chrono::system_clock::to_time_t(WallNow()); }
};

// The system's clocks.
std::shared_ptr<const TimeSource> RealTime();

// Time that stands still until it is moved; safe to read and move from any thread. Both clocks
// move together.
class ManualTime final : public TimeSource {
 public:
  // The calendar starts at wall (the monotonic clock, as on a machine up for an hour).
  explicit ManualTime(WallTime wall = WallTime(std::chrono::seconds(1'700'000'000)))
      : wallOffset_(wall.time_since_epoch() - std::chrono::hours(1)) {}

  TimePoint Now() const override { return TimePoint(std::chrono::nanoseconds(ns_.load())); }
  TimePoint PreciseNow() const override { return Now(); }
  WallTime WallNow() const override {
    return WallTime(std::chrono::duration_cast<WallTime::duration>(
        std::chrono::nanoseconds(ns_.load()) + wallOffset_));
  }

  void Advance(std::chrono::nanoseconds d) { ns_ += d.count(); }

 private:
  std::atomic<std::int64_t> ns_{std::chrono::nanoseconds(std::chrono::hours(1)).count()};
  const std::chrono::nanoseconds wallOffset_;
};

}  // namespace vyn
