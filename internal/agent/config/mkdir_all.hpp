#pragma once

#include <sys/types.h>
#include <string>

#include "base/error.hpp"

namespace vyn::config {

// Creates path and its missing parents with mode (as reduced by the umask). An existing
// directory, or a symbolic link to one, is accepted as it is. The error names the directory
// whose creation failed: "mkdir <path>: <reason>".
Status MakeDirAll(const std::string& path, mode_t mode);

}  // namespace vyn::config
