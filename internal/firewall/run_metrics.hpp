#pragma once

#include <memory>

#include "firewall/service.hpp"
#include "metrics/agent.hpp"

namespace vyn::firewall {

// Counts the service's nft runs and records the set sizes it learns in the agent's metrics.
std::shared_ptr<RunObserver> ObserveRuns(metrics::AgentMetrics& metrics);

}  // namespace vyn::firewall
