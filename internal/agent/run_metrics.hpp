#pragma once

#include <memory>

#include "base/time_source.hpp"
#include "firewall/service.hpp"
#include "metrics/agent.hpp"

namespace vyn::agent {

// Counts the service's nft runs and records the set sizes it learns in the agent's metrics.
std::shared_ptr<firewall::RunObserver> ObserveRuns(metrics::AgentMetrics& metrics,
                                                   std::shared_ptr<const TimeSource> time);

}  // namespace vyn::agent
