#pragma once

#include "firewall/service.hpp"

namespace vyn::firewall {

// Checks once, on a thread of its own, whether the table and sets are in place, and logs one
// warning when they are not. It never stops the agent: the ruleset may well be loaded after
// the agent starts. The service must outlive the process's serving.
void WarnUnlessReady(const Service& service);

}  // namespace vyn::firewall
