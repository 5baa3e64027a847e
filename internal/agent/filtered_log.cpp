#include "agent/filtered_log.hpp"

#include <unistd.h>

#include "agent/log_limit.hpp"

namespace vyn::agent {

std::unique_ptr<Logger> createFilteredLogger(std::shared_ptr<const TimeSource> time) {
  // The logger hands entries over one at a time under its lock, which covers the limit too.
  auto limit = std::make_shared<HandshakeLogLimit>();
  return std::make_unique<Logger>([time = std::move(time), limit](std::string_view entry) {
    if (auto shown = limit->Admit(entry, time->Now())) (void)WriteAll(STDERR_FILENO, *shown);
  });
}

}  // namespace vyn::agent
