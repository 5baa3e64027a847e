#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/time.hpp"

namespace vyn::agent {

// Drops the routine noise of a public TLS port (names of other hosts, dotless names, probes
// with unsupported protocols or versions, non-TLS bytes, peers that hang up) and passes every
// other entry to standard error unchanged.
struct filteredWriter {
  // One whole entry; gives the bytes taken, as a write would.
  std::pair<std::size_t, Status> Write(std::string_view entry) const;
  // Whether Write drops the entry.
  static bool Drops(std::string_view entry);
};

// A logger with the agent's date and time whose entries go through a filteredWriter, and whose
// lines of failed handshakes that remain are limited per reason (HandshakeLogLimit) by clock.
std::unique_ptr<Logger> createFilteredLogger(std::shared_ptr<const TimeSource> clock = RealTime());

}  // namespace vyn::agent
