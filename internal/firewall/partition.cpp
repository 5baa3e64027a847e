/*
 * Tags every CIDR text with its family and counts each family, so later passes can pick one family
 * by index; the first bad text drops the partial result.
 */
#include "firewall/partition.hpp"

#include <string>

namespace vyn::firewall {

Result<Partition> partitionCIDRs(const json::TextList& cidrs) {
  Partition partition;
  partition.families.reserve(cidrs.size());
  for (std::string_view text : cidrs) {
    std::optional<Family> family = CIDRFamily(text);
    if (!family) return Error("invalid CIDR: " + std::string(text), ErrorKind::Invalid);
    partition.families.push_back(*family);
    ++(*family == Family::IPv4 ? partition.ipv4 : partition.ipv6);
  }
  return partition;
}

}  // namespace vyn::firewall
