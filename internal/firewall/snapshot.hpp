#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "firewall/address.hpp"

namespace vyn::firewall {

// A network of a set as a snapshot keeps it: when it expires, in seconds since the epoch, so
// that the time it has left can be told however long the host was down.
struct SnapshotEntry {
  std::string cidr;
  std::optional<std::int64_t> expiresAt;  // none for a permanent block
  std::optional<std::string> reason;
  bool operator==(const SnapshotEntry&) const = default;
};

// Both sets' networks at one moment.
struct Snapshot {
  std::int64_t writtenAt = 0;                      // seconds since the epoch
  std::array<std::vector<SnapshotEntry>, 2> sets;  // by family: IPv4 first

  std::vector<SnapshotEntry>& Of(Family family) { return sets[family == Family::IPv4 ? 0 : 1]; }
  const std::vector<SnapshotEntry>& Of(Family family) const {
    return sets[family == Family::IPv4 ? 0 : 1];
  }
};

// The largest snapshot read back: a million networks take about 50 MB.
inline constexpr std::size_t kMaxSnapshotBytes = std::size_t{256} << 20;

// One JSON document, one network per line so that it reads and diffs well:
//   {"version":1,"written_at":1766040000,"sets":{
//   "smtp_blocked_v4":[
//   {"cidr":"192.0.2.0/24"},
//   {"cidr":"198.51.100.0/24","expires_at":1766040030,"reason":"spam run"}],
//   "smtp_blocked_v6":[]}}
std::string EncodeSnapshot(const Snapshot& snapshot);

// Reads what EncodeSnapshot wrote. Members it does not know are skipped, so that a later
// version may add some; anything else amiss (not JSON, cut short, another version, a member of
// the wrong kind, a text that is no network of its set's family) fails the whole snapshot with
// a message that says what and where, so that nothing is restored from a damaged file.
Result<Snapshot> DecodeSnapshot(std::string_view text);

}  // namespace vyn::firewall
