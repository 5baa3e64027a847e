/*
 * Splits an address range into CIDR blocks by reading both ends as 128-bit integers and walking
 * upward, taking at each step the largest aligned block that still fits. IPv4 and IPv6 share the
 * loop; the bit width kept with each address sets the prefix length and the text form.
 */
#include "firewall/range_blocks.hpp"

#include <arpa/inet.h>

#include <optional>

#include "firewall/address.hpp"

namespace vyn::firewall {

namespace {

using U128 = unsigned __int128;

struct Address {
  U128 value = 0;
  int bits = 0;  // 32 or 128
};

std::optional<Address> parse(std::string_view text) {
  if (auto v4 = ParseIPv4(text)) {
    Address a{0, 32};
    for (std::uint8_t b : *v4) a.value = (a.value << 8) | b;
    return a;
  }
  if (auto v6 = ParseIPv6(text)) {
    Address a{0, 128};
    for (std::uint8_t b : *v6) a.value = (a.value << 8) | b;
    return a;
  }
  return std::nullopt;
}

std::string format(U128 value, int bits) {
  char text[INET6_ADDRSTRLEN];
  if (bits == 32) {
    unsigned char bytes[4];
    for (int i = 3; i >= 0; --i, value >>= 8) bytes[i] = static_cast<unsigned char>(value);
    inet_ntop(AF_INET, bytes, text, sizeof text);
  } else {
    unsigned char bytes[16];
    for (int i = 15; i >= 0; --i, value >>= 8) bytes[i] = static_cast<unsigned char>(value);
    inet_ntop(AF_INET6, bytes, text, sizeof text);
  }
  return text;
}

// The low n bits set; n may be 128.
U128 lowBits(int n) { return n >= 128 ? ~U128{0} : (U128{1} << n) - 1; }

}  // namespace

std::vector<std::string> RangeBlocks(std::string_view first, std::string_view last) {
  std::optional<Address> lo = parse(first), hi = parse(last);
  std::vector<std::string> blocks;
  if (!lo || !hi || lo->bits != hi->bits || lo->value > hi->value) return blocks;
  const int bits = lo->bits;
  U128 at = lo->value;
  for (;;) {
    // The largest block that starts at `at` (aligned to its size) and ends by hi.
    int size = 0;  // log2 of the block's address count
    while (size < bits) {
      U128 span = lowBits(size + 1);
      if ((at & span) != 0 || span > hi->value - at) break;
      ++size;
    }
    blocks.push_back(format(at, bits) + "/" + std::to_string(bits - size));
    U128 end = at + lowBits(size);
    // Tested before adding one: after a range that ends at the highest IPv6 address, end + 1 would
    // wrap to zero and the walk would start over.
    if (end >= hi->value) break;
    at = end + 1;
  }
  return blocks;
}

}  // namespace vyn::firewall
