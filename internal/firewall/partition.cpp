#include "firewall/partition.hpp"

namespace vyn::firewall {

Result<std::vector<Family>> classifyCIDRs(const std::vector<std::string>& cidrs) {
  std::vector<Family> families;
  families.reserve(cidrs.size());
  for (const std::string& text : cidrs) {
    std::optional<Family> family = CIDRFamily(text);
    if (!family) return Error("invalid CIDR: " + text, ErrorKind::Invalid);
    families.push_back(*family);
  }
  return families;
}

Result<Partition> partitionCIDRs(const std::vector<std::string>& cidrs) {
  Result<std::vector<Family>> families = classifyCIDRs(cidrs);
  if (!families) return families.error();

  Partition partition;
  for (std::size_t i = 0; i < cidrs.size(); ++i) {
    json::OptionalStrings& part = (*families)[i] == Family::IPv4 ? partition.ipv4 : partition.ipv6;
    if (!part) part.emplace();
    part->push_back(cidrs[i]);
  }
  return partition;
}

}  // namespace vyn::firewall
