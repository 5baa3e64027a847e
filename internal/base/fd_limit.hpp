#pragma once

#include <cstdint>

#include "base/error.hpp"

namespace vyn {

// The process's limit of open descriptors once RaiseFdLimit has run.
struct FdLimit {
  // Descriptors the process may hold from now on.
  std::uint64_t soft = 0;
  // Why the soft limit stays below the hard one; absent when it reached it.
  Status notRaised;
};

// Raises the soft limit of open descriptors to the hard one. A hard limit above what the kernel
// allows a process (fs.nr_open, lowered after the hard limit was set) is brought down to that.
FdLimit RaiseFdLimit();

}  // namespace vyn
