#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vyn {

// U+FFFD, what every byte that is not part of valid UTF-8 turns into, one per byte.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the well-formed UTF-8 sequence that starts at p (n bytes available), or 0 when
// p[0] does not start one. Overlong forms, encoded surrogates and code points above U+10FFFF
// are not well-formed. On success cp holds the code point.
size_t DecodeUtf8(const unsigned char* p, size_t n, char32_t& cp);

// Appends the UTF-8 encoding of cp, which must be a scalar value.
void AppendUtf8(std::string& out, char32_t cp);

}  // namespace vyn
