/*
 * Reads the system's clocks through one stateless instance, made on the first call and shared by
 * all callers.
 */
#include "base/time_source.hpp"

namespace vyn {
namespace {

TimePoint fromTimespec(const timespec& ts) {
  return TimePoint(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

class Real final : public TimeSource {
 public:
  TimePoint Now() const override {
    timespec ts{};
    // On Linux this counts from the same start as steady_clock, so both readings fit TimePoint.
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return fromTimespec(ts);
  }
  TimePoint PreciseNow() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

std::shared_ptr<const TimeSource> RealTime() {
  static const auto source = std::make_shared<const Real>();
  return source;
}

}  // namespace vyn
