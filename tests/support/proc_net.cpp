#include "support/proc_net.hpp"

#include <functional>
#include <sstream>
#include <string>

#include "support/agent_process.hpp"

namespace vyn::testing {
namespace {

// Calls each with the state and the "tx:rx" queues of every socket on the local port.
void forEachSocket(
    int port,
    const std::function<void(const std::string& state, const std::string& queues)>& each) {
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(ReadFile(file));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues;
      f >> slot >> local >> remote >> state >> queues;
      std::size_t colon = local.rfind(':');
      if (colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port) {
        each(state, queues);
      }
    }
  }
}

}  // namespace

int TcpSockets(int port, std::string_view state) {
  int n = 0;
  forEachSocket(port, [&](const std::string& s, const std::string&) { n += s == state; });
  return n;
}

int TcpBacklog(int port) {
  int n = 0;
  forEachSocket(port, [&](const std::string& s, const std::string& queues) {
    // A listener's receive queue is the count of connections not yet accepted.
    if (s == "0A") n += std::stoi(queues.substr(queues.find(':') + 1), nullptr, 16);
  });
  return n;
}

}  // namespace vyn::testing
