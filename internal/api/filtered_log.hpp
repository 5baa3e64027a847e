#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "common/log.hpp"

namespace vyn::api {

// Drops the routine noise of a public TLS port (names of other hosts, dotless names, probes
// with unsupported protocols or versions, non-TLS bytes, peers that hang up) and passes every
// other entry to standard error unchanged.
struct filteredWriter {
  // One whole entry; gives the bytes taken, as a write would.
  std::pair<std::size_t, Status> Write(std::string_view entry) const;
};

// A logger with the agent's date and time whose entries go through a filteredWriter.
std::unique_ptr<Logger> createFilteredLogger();

}  // namespace vyn::api
