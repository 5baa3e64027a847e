#include "base/quote.hpp"

#include <cstdio>

#include "base/utf8.hpp"

namespace vyn {
namespace {

// The code point at s[i] and its length, or -1 when no valid UTF-8 sequence starts there.
int decodeRune(std::string_view s, size_t i, size_t& len) {
  char32_t cp = 0;
  len = DecodeUtf8(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i, cp);
  if (len == 0) {
    len = 1;
    return -1;
  }
  return static_cast<int>(cp);
}

// Characters shown as they are: graphic characters and the ASCII blank. Controls, format
// characters, separators other than the blank, private use and non-characters are escaped.
bool printable(int r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0) || r == 0xAD) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F)) return false;
  if ((r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF) return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;
  if ((r >= 0xFFF9 && r <= 0xFFFB) || (r >= 0xE0000 && r <= 0xE007F)) return false;
  return true;
}

}  // namespace

std::string QuoteText(std::string_view s) {
  std::string out;
  AppendQuotedText(out, s);
  return out;
}

void AppendQuotedText(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Most texts (paths in the access log, say) are plain ASCII that needs no escape at all.
  bool plain = true;
  for (char ch : s) {
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b >= 0x7F || b == '"' || b == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out.append(s);
    out += '"';
    return;
  }
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    int r = decodeRune(s, i, len);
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
}

}  // namespace vyn
