#include "agent/filtered_log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "acme/client.hpp"
#include "agent/log_limit.hpp"

namespace vyn::agent {

bool filteredWriter::Drops(std::string_view entry) {
  static const std::string kPieces[] = {
      std::string(acme::kErrorPrefix) + "host",
      std::string(acme::kErrorPrefix) + "server name component",
      "client requested unsupported application protocols",
      "client offered only unsupported versions",
      "tls: first record does not look like a TLS handshake",
      "EOF",
      "connection reset by peer",
      "broken pipe",
  };
  for (const auto& piece : kPieces) {
    if (entry.find(piece) != std::string_view::npos) return true;
  }
  return false;
}

std::pair<std::size_t, Status> filteredWriter::Write(std::string_view entry) const {
  if (Drops(entry)) return {entry.size(), std::nullopt};
  if (!WriteAll(STDERR_FILENO, entry)) return {0, Error(std::strerror(errno))};
  return {entry.size(), std::nullopt};
}

std::unique_ptr<Logger> createFilteredLogger(std::shared_ptr<const TimeSource> clock) {
  // The logger hands entries over one at a time under its lock, which covers the limit too.
  auto limit = std::make_shared<HandshakeLogLimit>();
  return std::make_unique<Logger>([clock = std::move(clock), limit](std::string_view entry) {
    if (filteredWriter::Drops(entry)) return;
    if (auto shown = limit->Admit(entry, clock->Now())) (void)WriteAll(STDERR_FILENO, *shown);
  });
}

}  // namespace vyn::agent
