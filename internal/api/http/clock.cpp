/*
 * Reads the kernel's coarse monotonic clock as a TimePoint, through one instance shared by all
 * callers.
 */
#include "api/http/clock.hpp"

#include <ctime>

namespace vyn::http {
namespace {

class Coarse final : public Clock {
 public:
  TimePoint Now() const override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return TimePoint(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }
};

}  // namespace

std::shared_ptr<const Clock> CoarseClock() {
  // Made on the first call; C++ makes this initialization thread-safe.
  static const auto clock = std::make_shared<const Coarse>();
  return clock;
}

}  // namespace vyn::http
