/*
 * Converts between UTF-8 bytes and code points, one sequence per call and with no state kept
 * between calls. The decoder validates while it reads and returns 0 for empty or malformed input;
 * the encoder picks the length from the value alone and checks nothing.
 */
#include "base/utf8.hpp"

namespace vyn {

size_t DecodeUtf8(const unsigned char* p, size_t n, char32_t& cp) {
  if (n == 0) return 0;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  // The bounds of the second byte depend on the lead byte; that is what rules out overlong
  // forms, surrogates and values past U+10FFFF without decoding first.
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // The length test comes first so that p[1] is read only when it exists. On a 0 result cp may
  // already hold partial bits, so it has meaning only on success.
  if (n < len || p[1] < lo || p[1] > hi) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    // Six bits come from each continuation byte: E2 82 AC takes cp through 0x2, 0x82 and 0x20AC.
    cp = (cp << 6) | (p[k] & 0x3F);
  }
  return len;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace vyn
