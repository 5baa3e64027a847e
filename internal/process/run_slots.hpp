#pragma once

#include <cstddef>

#include "process/command.hpp"

namespace vyn::process {

// Commands of inner, of which at most `slots` run at once across all event loops; the others
// wait, in the order they asked, without holding up their loops. nft serialises on the kernel's
// lock anyway: more runs at once only add processes, each buffering its output. A command
// whose caller is cancelled while it waits leaves the queue and reports an error of kind
// Cancelled without running.
CommandFactory Bounded(CommandFactory inner, std::size_t slots);

}  // namespace vyn::process
