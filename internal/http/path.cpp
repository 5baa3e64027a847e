/*
 * Converts between raw and decoded URL text. Query lookup walks the pairs from left to right and
 * decodes through the same percent decoder as paths, after its own step for "+"; escaping goes the
 * other way, byte by byte, against a fixed set of allowed characters.
 */
#include "http/path.hpp"

#include <algorithm>
#include <vector>

namespace vyn::http {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool mayStandInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '/':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view raw) {
  // Nearly every path has no escape at all.
  if (raw.find('%') == std::string_view::npos) return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    // Two digits must follow: "%4" has size 2, so 0 + 2 >= 2 fails it, while "%41" passes.
    if (i + 2 >= raw.size()) return std::nullopt;
    int hi = hexValue(raw[i + 1]), lo = hexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, which is "/", so a decoded path can hold slashes that were not
    // separators.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::optional<std::string> QueryValue(std::string_view rawQuery, std::string_view name) {
  auto decode = [](std::string_view raw) {
    std::string plus(raw);
    // Blanks are put in before the escapes are decoded; the other order would turn "%2B" into a
    // blank as well.
    for (char& c : plus) c = c == '+' ? ' ' : c;
    return PercentDecode(plus);
  };
  while (!rawQuery.empty()) {
    std::string_view pair = rawQuery.substr(0, rawQuery.find('&'));
    // Drops the pair and its "&"; the last pair has none, so min keeps the removal within the
    // view.
    rawQuery.remove_prefix(std::min(rawQuery.size(), pair.size() + 1));
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    std::optional<std::string> key = decode(pair.substr(0, eq));
    if (!key || *key != name) continue;
    std::optional<std::string> value =
        decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // A malformed value does not end the search: a later pair of the same name can still answer.
    if (value) return value;
  }
  return std::nullopt;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // The unsigned type keeps bytes from 0x80 up positive, so the shift stays a valid index: 0xC3
  // becomes "%C3". A "%" is escaped too, so encoding twice changes the text again.
  for (unsigned char c : path) {
    if (mayStandInPath(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace vyn::http
