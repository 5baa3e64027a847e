#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "firewall/address.hpp"
#include "json/text_list.hpp"

namespace vyn::firewall {

// A list of networks split by family without copying a text, which for a list of millions
// would double what the request holds: the family of each text, in list order.
struct Partition {
  std::vector<Family> families;
  std::size_t ipv4 = 0;  // IPv4 and IPv4-mapped texts
  std::size_t ipv6 = 0;
};

// Validates every text as a CIDR and tells each one's family. The first invalid text fails the
// whole list with the error "invalid CIDR: <text>" of kind Invalid, which has no cause: callers
// pass it on as it is, and the endpoints tell the caller's mistakes from the agent's failures
// by its kind.
Result<Partition> partitionCIDRs(const json::TextList& cidrs);

// Whether the text at index is of the family; with no families, every text is.
inline bool OfFamily(std::span<const Family> families, std::size_t index, Family family) {
  return families.empty() || families[index] == family;
}

// Calls f(text) for each text of one family, in list order.
template <class F>
void ForEachOfFamily(const json::TextList& texts, std::span<const Family> families, Family family,
                     F&& f) {
  std::size_t index = 0;
  for (std::string_view text : texts) {
    if (OfFamily(families, index++, family)) f(text);
  }
}

// Calls f(text) for the IPv4 texts, then the IPv6 texts, each part in list order: the order in
// which a change applies them and answers them.
template <class F>
void ForEachByFamily(const json::TextList& texts, const Partition& partition, F&& f) {
  for (Family family : {Family::IPv4, Family::IPv6}) {
    ForEachOfFamily(texts, partition.families, family, f);
  }
}

}  // namespace vyn::firewall
