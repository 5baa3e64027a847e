#include "agent/startup_check.hpp"

#include <exception>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.hpp"

namespace vyn::agent {

using namespace vyn::firewall;

std::jthread WarnUnlessReady(const Service& service) {
  // Not on the server's loops: they do not run until serving starts, and the check should not
  // wait for that.
  return std::jthread([&service] {
    asio::io_context io;
    asio::co_spawn(io, service.CheckReady(), [](std::exception_ptr e, Status err) {
      if (e) {
        LogPrint(LogLevel::Warning, "WARNING: the firewall's readiness could not be checked");
      } else if (err) {
        LogPrint(LogLevel::Warning, "WARNING: the firewall is not ready: " + err->Message());
      }
    });
    io.run();
  });
}

}  // namespace vyn::agent
