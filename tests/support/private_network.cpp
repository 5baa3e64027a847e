/*
 * Cuts the process off from the host's network with unshare, then runs ip to raise loopback, and
 * returns a message naming the step that failed.
 */
#include "support/private_network.hpp"

#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/agent_process.hpp"

namespace vyn::testing {

std::string EnterPrivateNetwork() {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (path + ":/usr/sbin:/sbin").c_str(), 1);
  if (::unshare(CLONE_NEWNET) != 0) {
    return std::string("no private network namespace: ") + std::strerror(errno);
  }
  // A new namespace starts with lo down.
  if (RunCommand({"ip", "link", "set", "lo", "up"}) != 0) {
    return "cannot bring up loopback in the namespace";
  }
  return "";
}

}  // namespace vyn::testing
