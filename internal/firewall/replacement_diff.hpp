#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/text_list.hpp"

namespace vyn::firewall {

// What replacing the sets' networks with a list would change, counted in networks (texts that
// name the same network, 192.0.2.1/24 and 192.0.2.0/24, are one).
struct ReplacementDiff {
  std::int64_t added = 0;    // in the list, not in the sets
  std::int64_t removed = 0;  // in the sets, not in the list
  std::int64_t kept = 0;     // in both
  bool operator==(const ReplacementDiff&) const = default;
};

// current: the sets' networks as listed; wanted: valid CIDR texts. A listed text that is no
// CIDR (nft never lists one) counts for nothing.
ReplacementDiff DiffReplacement(const std::optional<std::vector<std::string>>& current,
                                const json::TextList& wanted);

}  // namespace vyn::firewall
