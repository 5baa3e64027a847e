#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vyn {

// Replaces the file at path with content, whole or not at all, also across a power cut: the
// content goes to a new file beside it, which is synced, renamed over path, and the directory
// synced. On any failure the temporary file is removed and path keeps what it held.
Status WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode);

// What ReadRegularFile asks of the file besides being regular and small enough.
struct FileRules {
  bool followLinks = false;   // else a symbolic link is refused
  bool privateWrite = false;  // refuse a file that group or others may write
};

// The content of the regular file at path, which may hold up to maxBytes: absent when there is
// no file. Anything but a regular file, a larger file, or one that breaks the rules is an
// error, as is one that cannot be read; a file that another process swaps or grows meanwhile
// does not slip past the checks, as the one opened is the one checked and read.
Result<std::optional<std::string>> ReadRegularFile(const std::string& path, std::size_t maxBytes,
                                                   FileRules rules = {});

}  // namespace vyn
