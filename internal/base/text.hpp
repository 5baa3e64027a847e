#pragma once

#include <string>
#include <string_view>

namespace vyn {

// The ASCII white space of C's isspace in the "C" locale.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// s without the bytes of set at either end.
constexpr std::string_view Trim(std::string_view s, std::string_view set) {
  const std::size_t begin = s.find_first_not_of(set);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(set) - begin + 1);
}

constexpr std::string_view TrimSpace(std::string_view s) { return Trim(s, kAsciiSpace); }

// Lexical cleaning of a slash-separated path, for URL paths and file names alike: repeated
// slashes become one, "." elements go, ".." removes the element before it; an empty result is
// ".". A rooted path stays rooted, and ".." at its root is dropped; a relative path keeps the
// leading ".." that lead above its start.
std::string CleanPath(std::string_view path);

}  // namespace vyn
