/*
 * Turns address and CIDR texts into bytes in network order and derives a family or a comparable
 * network from them. Dotted IPv4 is tried before IPv6 throughout, and an IPv4-mapped IPv6 address
 * is then counted as IPv4. parseCIDR does the shared work for CIDRFamily and CIDRNetwork; only the
 * latter clears the bits beyond the prefix. Failure is an empty optional, with no reason given.
 */
#include "firewall/address.hpp"

#include <algorithm>
#include <cstddef>

namespace vyn::firewall {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::array<std::uint8_t, 4>> ParseIPv4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  std::size_t pos = 0;
  for (std::size_t field = 0; field < out.size(); ++field) {
    if (field > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    std::size_t begin = pos;
    unsigned value = 0;
    // Stopping after three digits bounds value at 999. A fourth digit is then met where a dot or
    // the end of the text is due, and fails there.
    while (pos < text.size() && isDigit(text[pos]) && pos - begin < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    std::size_t digits = pos - begin;
    // A lone "0" passes, while "00" and "01" do not.
    if (digits == 0 || value > 255 || (digits > 1 && text[begin] == '0')) return std::nullopt;
    out[field] = static_cast<std::uint8_t>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return out;
}

// Groups are written from the front as they are read, and gap remembers where "::" stood. Only at
// the end, when the number of bytes is known, are those after the gap moved to the back.
std::optional<std::array<std::uint8_t, 16>> ParseIPv6(std::string_view text) {
  std::array<std::uint8_t, 16> out{};
  std::size_t filled = 0;  // bytes written so far, before any "::" is expanded
  int gap = -1;            // byte offset where "::" stands
  std::size_t pos = 0;

  if (text.starts_with("::")) {
    gap = 0;
    pos = 2;
    if (pos == text.size()) return out;
  } else if (text.starts_with(":")) {
    return std::nullopt;
  }

  while (pos < text.size()) {
    // Text is left although all 16 bytes are filled, as with a ninth group.
    if (filled == out.size()) return std::nullopt;

    std::size_t begin = pos;
    unsigned value = 0;
    while (pos < text.size() && pos - begin < 4 && hexValue(text[pos]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hexValue(text[pos]));
      ++pos;
    }
    // An empty group is refused here, which also catches a third colon after "::".
    if (pos == begin) return std::nullopt;

    if (pos < text.size() && text[pos] == '.') {
      // A dotted tail: only as the last 32 bits, and only where two groups are still free.
      if (filled + 4 > out.size()) return std::nullopt;
      // The digits just read as hexadecimal belong to the first decimal field, so parsing starts
      // again from begin. ParseIPv4 must use up the rest, so nothing can follow the dotted tail.
      auto v4 = ParseIPv4(text.substr(begin));
      if (!v4) return std::nullopt;
      for (std::uint8_t b : *v4) out[filled++] = b;
      pos = text.size();
      break;
    }

    out[filled++] = static_cast<std::uint8_t>(value >> 8);
    out[filled++] = static_cast<std::uint8_t>(value & 0xff);

    if (pos == text.size()) break;
    if (text[pos] != ':') return std::nullopt;
    ++pos;
    if (pos < text.size() && text[pos] == ':') {
      // A second "::" would leave the length of each gap undecided.
      if (gap >= 0) return std::nullopt;
      gap = static_cast<int>(filled);
      ++pos;
      if (pos == text.size()) break;
    } else if (pos == text.size()) {
      return std::nullopt;  // a single trailing colon
    }
  }

  if (gap < 0) {
    if (filled != out.size()) return std::nullopt;
    return out;
  }
  // "::" stands for one or more zero groups, so a full set of groups beside it is an error.
  if (filled + 2 > out.size()) return std::nullopt;
  // For "2001:db8::1" gap is 4 and filled is 6: bytes 4 and 5 move to 14 and 15, then bytes 4 to
  // 13 are zeroed. The copy runs backward because source and target may overlap.
  auto g = out.begin() + gap;
  std::copy_backward(g, out.begin() + static_cast<std::ptrdiff_t>(filled), out.end());
  std::fill(g, g + static_cast<std::ptrdiff_t>(out.size() - filled), std::uint8_t{0});
  return out;
}

bool IsIPv4Mapped(const std::array<std::uint8_t, 16>& address) {
  for (std::size_t i = 0; i < 10; ++i) {
    if (address[i] != 0) return false;
  }
  return address[10] == 0xff && address[11] == 0xff;
}

std::optional<Family> AddressFamily(std::string_view text) {
  if (ParseIPv4(text)) return Family::IPv4;
  if (auto v6 = ParseIPv6(text)) return IsIPv4Mapped(*v6) ? Family::IPv4 : Family::IPv6;
  return std::nullopt;
}

namespace {

struct ParsedCIDR {
  Family family;
  Network network;  // the address as written, not yet masked
};

std::optional<ParsedCIDR> parseCIDR(std::string_view text) {
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view address = text.substr(0, slash);
  std::string_view length = text.substr(slash + 1);

  // Value initialisation zeroes the address, so the dotted branch only has to set the ff bytes and
  // the last four.
  ParsedCIDR parsed{};
  unsigned maxLength = 0;
  unsigned offset = 0;  // of a dotted address's bits within the IPv4-mapped form
  if (auto v4 = ParseIPv4(address)) {
    parsed.family = Family::IPv4;
    parsed.network.address[10] = parsed.network.address[11] = 0xff;
    std::copy(v4->begin(), v4->end(), parsed.network.address.begin() + 12);
    maxLength = 32;
    offset = 96;
  } else if (auto v6 = ParseIPv6(address)) {
    parsed.family = IsIPv4Mapped(*v6) ? Family::IPv4 : Family::IPv6;
    parsed.network.address = *v6;
    maxLength = 128;
  } else {
    return std::nullopt;
  }

  if (length.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : length) {
    // This also refuses signs, blanks and a second slash.
    if (!isDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > maxLength) return std::nullopt;  // also keeps a long run of digits from wrapping
  }
  // For dotted text /24 becomes 96 + 24 = 120; the sum is at most 128 and fits the byte.
  parsed.network.length = static_cast<std::uint8_t>(offset + value);
  return parsed;
}

}  // namespace

std::optional<Family> CIDRFamily(std::string_view text) {
  std::optional<ParsedCIDR> parsed = parseCIDR(text);
  if (!parsed) return std::nullopt;
  return parsed->family;
}

std::optional<Network> CIDRNetwork(std::string_view text) {
  std::optional<ParsedCIDR> parsed = parseCIDR(text);
  if (!parsed) return std::nullopt;
  Network network = parsed->network;
  // whole counts the bytes kept entirely, rest the bits kept in the next one. A length of 128
  // gives whole = 16, and there is nothing to clear.
  const std::size_t whole = network.length / 8, rest = network.length % 8;
  if (whole < network.address.size()) {
    // With rest = 4 the shift gives 0x0ff0, cut to the mask 0xf0; with rest = 0 the mask is 0 and
    // the byte is cleared.
    network.address[whole] &= static_cast<std::uint8_t>(0xff00u >> rest);
    std::fill(network.address.begin() + static_cast<std::ptrdiff_t>(whole) + 1,
              network.address.end(), std::uint8_t{0});
  }
  return network;
}

}  // namespace vyn::firewall
