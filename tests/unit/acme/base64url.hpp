#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vyn::acme::testing {

// The inverse of Base64URL, written independently of it so the tests check one against the
// other.
inline std::optional<std::string> FromBase64URL(std::string_view s) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  if (s.size() % 4 == 1) return std::nullopt;
  std::string out;
  unsigned bits = 0, acc = 0;
  for (char c : s) {
    size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    acc = (acc << 6 | static_cast<unsigned>(v)) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  return out;
}

}  // namespace vyn::acme::testing
