#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vyn::agent {

// What a key may do: read (GET and HEAD: the listing and the metrics) or write (everything).
enum class Scope : std::uint8_t { Read, Write };

std::string_view ScopeName(Scope scope);

using KeyDigest = std::array<unsigned char, 32>;  // SHA-256

struct KeyEntry {
  std::string name;
  Scope scope = Scope::Write;
  KeyDigest digest{};
};

// The keys a caller may present. Only their digests are held, never a key.
class KeyRing {
 public:
  KeyRing() = default;
  explicit KeyRing(std::vector<KeyEntry> entries) : entries_(std::move(entries)) {}

  // The entry of the presented key, or none. The key is hashed once and compared with every
  // entry in constant time, without stopping at a match, so that the time taken tells nothing
  // of which entry matched, or how much of one.
  const KeyEntry* Match(std::string_view presented) const;
  const std::vector<KeyEntry>& Entries() const { return entries_; }

 private:
  std::vector<KeyEntry> entries_;
};

KeyDigest DigestOf(std::string_view key);

// The name API_KEY's key goes by.
inline constexpr std::string_view kDefaultKeyName = "default";

// Reads a keys file: lines "NAME SCOPE sha256:HEX" (fields separated by blanks or tabs), blank
// lines and lines starting with '#' (after blanks) skipped. NAME is [A-Za-z0-9_.-]{1,64} and
// unique, SCOPE "read" or "write", HEX the 64 hexadecimal digits (either case) of the SHA-256
// of the key. An error says where: "line 3, column 10: ...".
Result<std::vector<KeyEntry>> ParseKeysFile(std::string_view text);

// The keys the agent takes: API_KEY's (as "default", write) when apiKey is not empty, then those
// of the file when keysFile is not empty. The file must be a regular file that group and others
// cannot write. An error names the file and the reason.
Result<KeyRing> LoadKeys(std::string_view apiKey, const std::string& keysFile);

// The keys file line for a key: "NAME SCOPE sha256:HEX". An error when the name or the scope
// is not one a keys file takes, or the key is empty.
Result<std::string> KeyLine(std::string_view name, std::string_view scope, std::string_view key);

// The keys in use, replaced whole by a reload while requests go on: a request checks against
// the keys of one moment, old or new, never a mix.
class LiveKeys {
 public:
  explicit LiveKeys(KeyRing ring) : ring_(std::make_shared<const KeyRing>(std::move(ring))) {}
  std::shared_ptr<const KeyRing> Get() const { return ring_.load(std::memory_order_acquire); }
  void Set(KeyRing ring) {
    ring_.store(std::make_shared<const KeyRing>(std::move(ring)), std::memory_order_release);
  }

 private:
  std::atomic<std::shared_ptr<const KeyRing>> ring_;
};

}  // namespace vyn::agent
