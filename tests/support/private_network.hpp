#pragma once

#include <string>

namespace vyn::testing {

// Moves this process into a network namespace of its own with loopback up, so that the ports
// the test and its children bind (port 80 included) and the firewall they change are theirs
// alone. Call it first thing in main(): until the process has one namespace, a namespace is per
// thread. Also puts the system directories on PATH, for `ip` and `nft`. Gives why it failed,
// empty on success.
std::string EnterPrivateNetwork();

}  // namespace vyn::testing
