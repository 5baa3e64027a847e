#pragma once

#include <string>
#include <vector>

#include "common/error.hpp"
#include "firewall/address.hpp"
#include "json/bind.hpp"

namespace vyn::firewall {

struct Partition {
  json::OptionalStrings ipv4;  // IPv4 and IPv4-mapped texts, absent when there is none
  json::OptionalStrings ipv6;
};

// Validates every text as a CIDR and splits the list by family, each part in input order with
// the texts unchanged. The first invalid text fails the whole list with the error
// "invalid CIDR: <text>" of kind Invalid, which has no cause: callers pass it on as it is, and
// the endpoints tell the caller's mistakes from the agent's failures by its kind.
Result<Partition> partitionCIDRs(const std::vector<std::string>& cidrs);

// The validation of partitionCIDRs alone: the family of each text, in order, without copying
// the texts.
Result<std::vector<Family>> classifyCIDRs(const std::vector<std::string>& cidrs);

}  // namespace vyn::firewall
