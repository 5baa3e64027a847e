#pragma once

#include <thread>

#include "firewall/service.hpp"

namespace vyn::agent {

// Checks once, on the thread returned, whether the table and sets are in place, and logs one
// warning when they are not. It never stops the agent: the ruleset may well be loaded after
// the agent starts. The service must outlive the thread, which the caller keeps.
[[nodiscard]] std::jthread WarnUnlessReady(const firewall::Service& service);

}  // namespace vyn::agent
