#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/time_source.hpp"
#include "firewall/service.hpp"
#include "firewall/snapshot.hpp"

namespace vyn::firewall {

// What a restore did with one set's networks from the snapshot.
struct SetRestore {
  std::size_t restored = 0;
  std::size_t expired = 0;      // left out: their time was up
  std::size_t held = 0;         // the set held this many networks already, so it was left alone
  std::size_t withoutFlag = 0;  // left out: they expire, and the set lacks the timeout flag
};

struct RestoreReport {
  std::int64_t writtenAt = 0;      // the snapshot's
  std::array<SetRestore, 2> sets;  // by family, IPv4 first
};

// A set as the restore finds it.
struct SetState {
  std::size_t held = 0;
  bool timeoutFlag = false;
};

struct RestorePlan {
  std::array<json::TextList, 2> elements;  // what to add, by family, as AddElements takes it
  RestoreReport report;
};

// What to add to bring the snapshot back at now. Only an empty set is restored: one that holds
// networks holds the truth, which may be newer than the snapshot. A network gets the whole
// seconds it has left, rounded up (at most kMaxTimeout); one whose time is up is left out, and
// so is one that expires where the set cannot hold expiring networks, rather than coming back
// for good.
RestorePlan PlanRestore(const Snapshot& snapshot, WallTime now,
                        const std::array<SetState, 2>& sets);

// Looks at both sets, then adds what PlanRestore gives in one nft run, so that a failure
// leaves the sets as they were.
boost::asio::awaitable<Result<RestoreReport>> RestoreSnapshot(const Service& service,
                                                              const Snapshot& snapshot,
                                                              WallTime now);

}  // namespace vyn::firewall
