#pragma once

#include <chrono>
#include <optional>

#include "base/time_source.hpp"

namespace vyn::firewall {

// When to write the snapshot: soon after a change, but never more often than once per gap, so
// that a burst of changes costs one listing and one write per gap, and the last write always
// comes after the last change. No I/O and no clock of its own: the keeper tells it the time.
class SnapshotSchedule {
 public:
  explicit SnapshotSchedule(std::chrono::nanoseconds gap = std::chrono::seconds(1)) : gap_(gap) {}

  // A change happened: when the write that will cover it is to start, unless one is already
  // planned or under way (which takes this change into account, or plans another when it ends).
  std::optional<TimePoint> Changed(TimePoint now);
  // A write starts now: it covers every change told so far.
  void Started(TimePoint now);
  // The write ended, well or not: when the next is to start, if changes came while it ran.
  // A failed write is not tried again until the next change.
  std::optional<TimePoint> Finished();
  // Whether changes are waiting for a write.
  bool Pending() const { return pending_; }

 private:
  TimePoint due(TimePoint now) const;

  std::chrono::nanoseconds gap_;
  std::optional<TimePoint> lastStart_;
  bool pending_ = false;  // changes not yet covered by a write that has started
  bool planned_ = false;  // a write start is planned
  bool writing_ = false;
};

}  // namespace vyn::firewall
