#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vyn::firewall {

// The set that takes an address: IPv4-mapped IPv6 addresses count as IPv4, because they name
// IPv4 hosts.
enum class Family : std::uint8_t { IPv4, IPv6 };

// Dotted decimal, four fields of 0 to 255 without leading zeros. A field such as "01" is
// refused because some parsers read it as octal, so the same text could name two hosts.
std::optional<std::array<std::uint8_t, 4>> ParseIPv4(std::string_view text);

// The RFC 4291 text forms: groups of one to four hexadecimal digits, at most one "::" standing
// for at least one zero group, and an optional dotted IPv4 tail. No zone, no white space.
std::optional<std::array<std::uint8_t, 16>> ParseIPv6(std::string_view text);

// First 80 bits zero, next 16 bits ones.
bool IsIPv4Mapped(const std::array<std::uint8_t, 16>& address);

// The family of an address text, or nothing when the text is no address.
std::optional<Family> AddressFamily(std::string_view text);

// The family of a CIDR text ("address/length", the length one or more decimal digits, at most 32
// for dotted IPv4 and 128 for IPv6 text), or nothing when the text is no CIDR. Bits set beyond
// the prefix are allowed: the text is handed on as written, never normalised.
std::optional<Family> CIDRFamily(std::string_view text);

// The element a set makes of a CIDR text, to tell texts that name the same one: the address
// with the bits beyond the prefix cleared, as nft clears them (192.0.2.1/24 is 192.0.2.0/24),
// a dotted IPv4 address in its IPv4-mapped form, and the length counted over all 128 bits.
struct Network {
  std::array<std::uint8_t, 16> address{};
  std::uint8_t length = 0;
  auto operator<=>(const Network&) const = default;
};

// Nothing when the text is no CIDR (as for CIDRFamily).
std::optional<Network> CIDRNetwork(std::string_view text);

}  // namespace vyn::firewall
