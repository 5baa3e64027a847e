#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "firewall/address.hpp"

namespace vyn::firewall {

// An address to look up, as nft reads it; an IPv4-mapped IPv6 address is its IPv4 address.
struct LookupAddress {
  Family family = Family::IPv4;
  std::string text;
};

// Nothing when the text is no IPv4 or IPv6 address (a network is not one). The text given to
// nft is the address's canonical form, so that the same host is always asked for alike.
std::optional<LookupAddress> ParseLookupAddress(std::string_view text);

// Whether a set holds an address, and in which network; the time left and the reason where
// they are told (the kernel tells them, nft 1.0.6 does not).
struct LookupAnswer {
  std::optional<std::string> cidr;  // absent: not blocked
  std::optional<std::int64_t> expiresIn;
  std::optional<std::string> reason;
  bool operator==(const LookupAnswer&) const = default;
};

// What "nft get element" printed for an address it found: nft writes the set in its own text
// (even when asked for JSON), with the element that holds the address in "elements = { ... }".
// The network is given as the listing gives it: a bare address as /32 or /128, and a range as
// the CIDR block of the listing's that holds the address. A "comment" nft prints after it is
// the reason; its "timeout" and "expires" are not read. The error says when nothing printed is
// a network that holds the address.
Result<LookupAnswer> ReadLookupAnswer(std::string_view output, const LookupAddress& address);

}  // namespace vyn::firewall
