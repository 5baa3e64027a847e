#pragma once

#include <string_view>

namespace vyn::testing {

// TCP sockets of this network namespace whose local port is port, in a /proc/net/tcp state
// ("0A" listening, "01" established): lets a test see a listener and its connections without
// touching them.
int TcpSockets(int port, std::string_view state);

// Connections waiting in the backlog of this namespace's listener on port, not yet accepted.
int TcpBacklog(int port);

}  // namespace vyn::testing
