// Address and CIDR validation. The C library's inet_pton reads the same strict forms (no
// leading zeros in dotted fields, "::" for at least one group), so the two must agree on every
// text; an accepted CIDR printed in the library's canonical form must be accepted again, with
// the same address and family.
#include <arpa/inet.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "firewall/address.hpp"
#include "firewall/partition.hpp"

namespace {

using vyn::firewall::Family;

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> libcParse(int af, const std::string& text) {
  std::array<std::uint8_t, N> out{};
  if (inet_pton(af, text.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

template <std::size_t N>
std::string libcPrint(int af, const std::array<std::uint8_t, N>& address) {
  char buf[INET6_ADDRSTRLEN];
  FUZZ_CHECK(inet_ntop(af, address.data(), buf, sizeof buf) != nullptr);
  return buf;
}

void checkAddress(const std::string& text) {
  // inet_pton reads a C string: a NUL would end the text early.
  bool comparable = text.find('\0') == std::string::npos;
  auto v4 = vyn::firewall::ParseIPv4(text);
  auto v6 = vyn::firewall::ParseIPv6(text);
  if (comparable) {
    FUZZ_CHECK(v4 == libcParse<4>(AF_INET, text));
    FUZZ_CHECK(v6 == libcParse<16>(AF_INET6, text));
  }
  if (v4) FUZZ_CHECK(vyn::firewall::ParseIPv4(libcPrint(AF_INET, *v4)) == v4);
  if (v6) FUZZ_CHECK(vyn::firewall::ParseIPv6(libcPrint(AF_INET6, *v6)) == v6);

  auto family = vyn::firewall::AddressFamily(text);
  FUZZ_CHECK(family.has_value() == (v4 || v6));
  if (v6 && !v4) {
    FUZZ_CHECK(*family == (vyn::firewall::IsIPv4Mapped(*v6) ? Family::IPv4 : Family::IPv6));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::size_t slash = text.find('/');
  checkAddress(text.substr(0, slash));

  auto family = vyn::firewall::CIDRFamily(text);
  auto listed = vyn::firewall::partitionCIDRs({text});
  FUZZ_CHECK(listed.ok() == family.has_value());
  if (!family) {
    FUZZ_CHECK(listed.error().Message() == "invalid CIDR: " + text);
    return 0;
  }
  FUZZ_CHECK(listed->families.size() == 1 && listed->families[0] == *family);

  std::string address = text.substr(0, slash);
  std::string_view lengthText = std::string_view(text).substr(slash + 1);
  unsigned length = 0;
  for (char c : lengthText) length = length * 10 + static_cast<unsigned>(c - '0');

  std::string canonical;
  if (auto v4 = vyn::firewall::ParseIPv4(address)) {
    FUZZ_CHECK(length <= 32 && *family == Family::IPv4);
    canonical = libcPrint(AF_INET, *v4);
  } else {
    auto v6 = vyn::firewall::ParseIPv6(address);
    FUZZ_CHECK(v6.has_value() && length <= 128);
    canonical = libcPrint(AF_INET6, *v6);
    FUZZ_CHECK(vyn::firewall::ParseIPv6(canonical) == v6);
  }
  canonical += "/" + std::to_string(length);
  FUZZ_CHECK(vyn::firewall::CIDRFamily(canonical) == family);

  // The endpoints hand the texts on unchanged, split by family.
  const vyn::json::TextList texts{text, canonical};
  auto parts = vyn::firewall::partitionCIDRs(texts);
  FUZZ_CHECK(parts.ok());
  std::vector<std::string> part;
  vyn::firewall::ForEachOfFamily(texts, parts->families, *family,
                                 [&](std::string_view t) { part.emplace_back(t); });
  FUZZ_CHECK(part == std::vector<std::string>({text, canonical}));
  FUZZ_CHECK((*family == Family::IPv4 ? parts->ipv6 : parts->ipv4) == 0);
  return 0;
}
