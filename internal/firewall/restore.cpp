/*
 * Puts a snapshot's networks back in two stages: RestoreSnapshot lists both sets, PlanRestore
 * decides what to add without running anything, and one AddElements call applies the plan. Index 0
 * is IPv4 and 1 is IPv6 in the states, the plan and the report alike, so that order must hold
 * throughout.
 */
#include "firewall/restore.hpp"

#include <chrono>

#include "firewall/expiry.hpp"
#include "firewall/reason.hpp"

namespace vyn::firewall {

RestorePlan PlanRestore(const Snapshot& snapshot, WallTime now,
                        const std::array<SetState, 2>& sets) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  RestorePlan plan;
  plan.report.writtenAt = snapshot.writtenAt;
  const nanoseconds nowSinceEpoch = now.time_since_epoch();
  for (std::size_t i = 0; i < 2; ++i) {
    SetRestore& report = plan.report.sets[i];
    // The element list of a held set stays empty, and AddElements skips an empty list, so no
    // command is made for it.
    if (sets[i].held > 0) {
      report.held = sets[i].held;
      continue;
    }
    json::TextList& elements = plan.elements[i];
    for (const SnapshotEntry& entry : snapshot.sets[i]) {
      if (!entry.expiresAt) {
        elements.AddWith([&](std::string& out) {
          out += entry.cidr;
          out += CommentSuffix(entry.reason);
        });
        ++report.restored;
        continue;
      }
      const nanoseconds left = seconds(*entry.expiresAt) - nowSinceEpoch;
      if (left <= nanoseconds::zero()) {
        ++report.expired;
      } else if (!sets[i].timeoutFlag) {
        ++report.withoutFlag;
      } else {
        // Rounds up in integers: 1.2 s left gives 2'199'999'999 / 1'000'000'000 = 2. As left is
        // above zero here, the result is at least 1.
        const std::int64_t whole = (left.count() + 999'999'999) / 1'000'000'000;
        elements.AddWith([&](std::string& out) {
          out += entry.cidr;
          out += TimeoutSuffix(std::min(whole, kMaxTimeout));
          out += CommentSuffix(entry.reason);
        });
        ++report.restored;
      }
    }
  }
  return plan;
}

boost::asio::awaitable<Result<RestoreReport>> RestoreSnapshot(const Service& service,
                                                              const Snapshot& snapshot,
                                                              WallTime now) {
  std::array<SetState, 2> sets;
  for (Family family : {Family::IPv4, Family::IPv6}) {
    Result<SetListing> listed = co_await service.ListSet(family);
    if (!listed) co_return listed.error();
    sets[family == Family::IPv4 ? 0 : 1] = {listed->entries.size(), listed->timeoutFlag};
  }
  RestorePlan plan = PlanRestore(snapshot, now, sets);
  // The plan's restored counts are written before anything is added, so the report is returned
  // only once the add has succeeded.
  if (Status err = co_await service.AddElements(plan.elements)) co_return *err;
  co_return plan.report;
}

}  // namespace vyn::firewall
