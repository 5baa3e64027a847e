#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "firewall/address.hpp"

namespace vyn::firewall {

// An address to look up, as nft reads it; an IPv4-mapped IPv6 address is its IPv4 address.
struct LookupAddress {
  Family family = Family::IPv4;
  std::string text;
};

// Nothing when the text is no IPv4 or IPv6 address (a network is not one).
std::optional<LookupAddress> ParseLookupAddress(std::string_view text);

// Whether a set holds an address, and in which network; the time left and the reason where
// nft tells them.
struct LookupAnswer {
  std::optional<std::string> cidr;  // absent: not blocked
  std::optional<std::int64_t> expiresIn;
  std::optional<std::string> reason;
};

}  // namespace vyn::firewall
