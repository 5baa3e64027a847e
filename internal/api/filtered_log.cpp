/*
 * Filters finished log entries by their text: an entry that contains one of a fixed list of pieces
 * is dropped, and the rest go to standard error. The logger made here hands each entry to such a
 * filter and ignores the result.
 */
#include "api/filtered_log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "acme/client.hpp"

namespace vyn::api {

std::pair<std::size_t, Status> filteredWriter::Write(std::string_view entry) const {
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
  // Matching is by case-sensitive substring anywhere in the entry. A dropped entry still reports
  // its full size, so the caller sees a successful write.
  for (const auto& piece : kPieces) {
    if (entry.find(piece) != std::string_view::npos) return {entry.size(), std::nullopt};
  }
  if (!WriteAll(STDERR_FILENO, entry)) return {0, Error(std::strerror(errno))};
  return {entry.size(), std::nullopt};
}

std::unique_ptr<Logger> createFilteredLogger() {
  return std::make_unique<Logger>(
      [](std::string_view entry) { (void)filteredWriter{}.Write(entry); });
}

}  // namespace vyn::api
