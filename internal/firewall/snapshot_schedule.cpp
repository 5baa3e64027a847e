/*
 * Spaces write starts by gap_, counted from the last start and not from its end. With a gap of 1 s
 * and a start at 10.0 s, a change at 10.3 s is due at 11.0 s, whether Changed or Finished plans
 * it.
 */
#include "firewall/snapshot_schedule.hpp"

#include <algorithm>

namespace vyn::firewall {

TimePoint SnapshotSchedule::due(TimePoint now) const {
  return lastStart_ ? std::max(now, *lastStart_ + gap_) : now;
}

std::optional<TimePoint> SnapshotSchedule::Changed(TimePoint now) {
  pending_ = true;
  if (planned_ || writing_) return std::nullopt;
  planned_ = true;
  return due(now);
}

void SnapshotSchedule::Started(TimePoint now) {
  pending_ = false;
  planned_ = false;
  writing_ = true;
  lastStart_ = now;
}

std::optional<TimePoint> SnapshotSchedule::Finished() {
  writing_ = false;
  if (!pending_) return std::nullopt;
  planned_ = true;
  return *lastStart_ + gap_;
}

}  // namespace vyn::firewall
