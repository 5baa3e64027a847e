/*
 * Turns durations, arbitrary bytes and times into text, and pads text into columns. Durations are
 * cut into units with integer arithmetic, so no digit is lost to rounding. Quoting decodes the
 * input as UTF-8 one sequence at a time and escapes whatever is invalid or not printable. The
 * functions share no state.
 */
#include "api/http/format.hpp"

#include <cstdio>
#include <ctime>

namespace vyn::http {
namespace {

// Writes v (with `prec` decimal places implied) dropping trailing zeros and a bare point.
std::string fixed(std::uint64_t v, int prec) {
  std::string digits = std::to_string(v);
  if (prec == 0) return digits;
  // Pads with zeros until one digit is left for the integer part: 5 with 9 places becomes
  // "0000000005" and then "0.000000005".
  if (digits.size() <= static_cast<size_t>(prec)) {
    digits.insert(0, static_cast<size_t>(prec) + 1 - digits.size(), '0');
  }
  std::string intPart = digits.substr(0, digits.size() - prec);
  std::string frac = digits.substr(digits.size() - prec);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return frac.empty() ? intPart : intPart + "." + frac;
}

// Decodes one UTF-8 sequence at s[i]; gives the code point and its length, or -1 when invalid.
int decodeRune(std::string_view s, size_t i, size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // Checks the bounds as well, so it must succeed for a byte before at() reads it.
  auto cont = [&](size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]) & 0x3F; };
  if (c < 0x80) {
    len = 1;
    return c;
  }
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    len = 2;
    return ((c & 0x1F) << 6) | at(1);
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    int r = ((c & 0x0F) << 12) | (at(1) << 6) | at(2);
    // Refuses overlong forms and the surrogates, which are not valid in UTF-8.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return -1;
    len = 3;
    return r;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    int r = ((c & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
    // The lead byte 0xF4 can still reach too far: F4 90 80 80 gives 0x110000, just past the last
    // code point.
    if (r < 0x10000 || r > 0x10FFFF) return -1;
    len = 4;
    return r;
  }
  return -1;
}

// Characters shown as they are: graphic characters and the ASCII blank. Controls, format
// characters, separators other than the blank, private use and non-characters are escaped.
bool printable(int r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0) || r == 0xAD) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F)) return false;
  if ((r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF) return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;
  // The mask catches the last two code points of every plane, such as 0xFFFE and 0x1FFFF.
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;
  if ((r >= 0xFFF9 && r <= 0xFFFB) || (r >= 0xE0000 && r <= 0xE007F)) return false;
  return true;
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Adding 1 before negating keeps the smallest 64-bit value from overflowing.
  std::uint64_t u =
      neg ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  std::string out;
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    out = fixed(u, 3) + "\u00b5s";
  } else if (u < 1000000000) {
    out = fixed(u, 6) + "ms";
  } else {
    std::uint64_t secNs = u % 60000000000ULL;
    std::uint64_t mins = u / 60000000000ULL;
    std::uint64_t hours = mins / 60;
    mins %= 60;
    if (hours) out += std::to_string(hours) + "h";
    // Minutes are written after hours even when zero, so one hour reads "1h0m0s".
    if (hours || mins) out += std::to_string(mins) + "m";
    out += fixed(secNs, 9) + "s";
  }
  return neg ? "-" + out : out;
}

std::string QuoteText(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    int r = decodeRune(s, i, len);
    // Only one byte is escaped before decoding resumes at the next, so a broken sequence does not
    // swallow the valid character after it: 0xC3 followed by "(" gives "\xc3(".
    if (r < 0) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      i += 1;
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (printable(r)) {
          out.append(s.substr(i, len));
        } else if (r < 0x20 || r == 0x7F) {
          out += "\\x";
          out += kHex[r >> 4];
          out += kHex[r & 15];
        } else {
          char buf[16];
          if (r < 0x10000) {
            std::snprintf(buf, sizeof buf, "\\u%04x", r);
          } else {
            std::snprintf(buf, sizeof buf, "\\U%08x", r);
          }
          out += buf;
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

// The width is counted in code points, not bytes; text already that wide is returned whole, never
// cut.
std::string PadLeft(std::string_view s, size_t width) {
  size_t n = runeCount(s);
  std::string out(n < width ? width - n : 0, ' ');
  out.append(s);
  return out;
}

std::string PadRight(std::string_view s, size_t width) {
  size_t n = runeCount(s);
  std::string out(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string AccessLogTime(std::time_t t) {
  // Gives local time through the reentrant call, so threads do not share a result buffer. tm
  // counts years from 1900 and months from 0, hence the additions below.
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d - %02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace vyn::http
