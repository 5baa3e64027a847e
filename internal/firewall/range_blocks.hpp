#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vyn::firewall {

// The CIDR blocks that together cover exactly the addresses from first to last (inclusive), in
// ascending order, as few as possible: "10.0.0.1".."10.0.0.9" gives 10.0.0.1/32, 10.0.0.2/31,
// 10.0.0.4/30 and 10.0.0.8/31. Both ends must be addresses of the same text family
// (dotted IPv4, or IPv6), first no greater than last; otherwise there are none. nft lists a
// range like this when a set merges adjacent elements, or when something else added one.
std::vector<std::string> RangeBlocks(std::string_view first, std::string_view last);

}  // namespace vyn::firewall
