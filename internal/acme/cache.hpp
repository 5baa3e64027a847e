#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vyn::acme {

// The certificate cache: one file per entry in one directory (the account key, each chain with
// its key, the tokens of challenges in progress). Entries are written whole or not at all
// (a temporary file, fsync, rename) with mode 0600, so a crash never leaves half a key behind.
class DirCache {
 public:
  // Entries are keys and certificate chains: anything far larger is not ours.
  static constexpr std::size_t kMaxEntry = std::size_t{1} << 20;

  explicit DirCache(std::string dir) : dir_(std::move(dir)) {}

  // The entry's bytes; nullopt when there is none. Anything but a regular file of at most
  // kMaxEntry bytes (a link, a FIFO, a directory) is an error, read without waiting.
  Result<std::optional<std::string>> Get(std::string_view key) const;
  Status Put(std::string_view key, std::string_view data) const;
  Status Delete(std::string_view key) const;
  const std::string& Dir() const { return dir_; }

 private:
  // Entry names come from server names; anything but letters, digits, '.', '-', '_' and '+'
  // is replaced, so that no name can reach outside the directory.
  std::string path(std::string_view key) const;

  std::string dir_;
};

}  // namespace vyn::acme
