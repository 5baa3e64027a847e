#pragma once

#include <memory>
#include <string>

#include "base/time_source.hpp"
#include "firewall/service.hpp"
#include "firewall/snapshot_keeper.hpp"
#include "metrics/agent.hpp"

namespace vyn::agent {

// Counts the keeper's writes in the agent's metrics.
std::shared_ptr<firewall::SnapshotObserver> ObserveSnapshots(
    std::shared_ptr<metrics::AgentMetrics> metrics);

// Where a restore leaves what it put back, for the agent that starts after it: beside the
// snapshot.
std::string RestoreRecordPath(const std::string& snapshotFile);

// Puts what the last restore left in its record into the metrics; no record, no series.
void LoadRestoreRecord(const std::string& snapshotFile, metrics::AgentMetrics& metrics);

// The whole of "--restore-sets": brings the snapshot back into the sets that are empty, and
// says what it did on standard error. The exit status: 0 when restored, or when there is
// nothing to restore (no snapshot file set, or none written yet); 1 when the snapshot cannot be
// read or is damaged, or nft fails, and then the sets are as they were.
int RestoreSets(const std::string& snapshotFile, const firewall::Service& service,
                const TimeSource& time);

}  // namespace vyn::agent
