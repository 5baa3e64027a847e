#pragma once

#include <string>
#include <string_view>

namespace vyn::agent {

// Tells the service manager about the agent's state over the datagram socket named by
// NOTIFY_SOCKET ("READY=1", "STOPPING=1"). With no socket configured it does nothing; a failed
// notification is logged once and never stops the agent.
class Notifier {
 public:
  Notifier() = default;
  // A path, or an abstract socket name written with a leading '@'.
  explicit Notifier(std::string socket) : socket_(std::move(socket)) {}

  void Notify(std::string_view state) const;

 private:
  std::string socket_;
};

}  // namespace vyn::agent
