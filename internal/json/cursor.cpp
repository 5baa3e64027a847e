/*
 * Decodes strings, cuts out number literals and steps over values in JSON text, moving one
 * position forward through it. Next stops on the first byte of a token, the caller picks a read by
 * that byte, and the read leaves the position just past the token, where the next call carries on.
 * The string escapes and the literal lengths are taken on trust from the earlier syntax check.
 * IntegerLiteral and KindName hold no position and work on what the walk returned.
 */
#include "json/cursor.hpp"

#include <charconv>

#include "base/utf8.hpp"

namespace vyn::json {
namespace {

// Needs a hex digit: whatever is neither a decimal digit nor a lowercase letter is computed as an
// uppercase one.
unsigned HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The code unit of the four hex digits at p.
char32_t Hex4(const char* p) {
  return (HexValue(p[0]) << 12) | (HexValue(p[1]) << 8) | (HexValue(p[2]) << 4) | HexValue(p[3]);
}

bool IsSurrogate(char32_t u) { return u >= 0xD800 && u < 0xE000; }
bool IsHighSurrogate(char32_t u) { return u >= 0xD800 && u < 0xDC00; }
bool IsLowSurrogate(char32_t u) { return u >= 0xDC00 && u < 0xE000; }

}  // namespace

// The returned byte is not consumed, so calling this again at a token changes nothing.
char Cursor::Next() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return c;
    ++pos_;
  }
  return '\0';
}

void Cursor::ReadString(std::string& out) {
  const char* s = text_.data();
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  const size_t n = text_.size();
  ++pos_;
  for (;;) {
    // Plain ASCII is appended as one run; only quotes, backslashes and bytes from 0x80 up need a
    // closer look.
    size_t run = pos_;
    while (run < n && p[run] < 0x80 && p[run] != '"' && p[run] != '\\') ++run;
    out.append(s + pos_, run - pos_);
    pos_ = run;
    if (pos_ >= n) return;  // unreachable on checked text; guards against misuse
    if (p[pos_] == '"') {
      ++pos_;
      return;
    }
    if (p[pos_] != '\\') {
      char32_t cp = 0;
      const size_t width = DecodeUtf8(p + pos_, n - pos_, cp);
      if (width == 0) {
        out.append(kReplacement);
        ++pos_;
      } else {
        out.append(s + pos_, width);
        pos_ += width;
      }
      continue;
    }
    const char esc = s[pos_ + 1];
    pos_ += 2;
    // Each continue resumes the outer loop; only 'u' breaks out to the code below.
    switch (esc) {
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'u':
        break;
      default:  // '"', '\\', '/'
        out += esc;
        continue;
    }
    char32_t unit = Hex4(s + pos_);
    pos_ += 4;
    if (IsSurrogate(unit)) {
      // Only a high surrogate directly followed by an escaped low one forms a character; the
      // unit after a lone one is read again on its own.
      const char32_t high = unit;
      unit = 0xFFFD;
      if (IsHighSurrogate(high) && pos_ + 6 <= n && s[pos_] == '\\' && s[pos_ + 1] == 'u') {
        const char32_t low = Hex4(s + pos_ + 2);
        if (IsLowSurrogate(low)) {
          unit = 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
          pos_ += 6;
        }
      }
    }
    AppendUtf8(out, unit);
  }
}

std::string Cursor::ReadString() {
  const auto* p = reinterpret_cast<const unsigned char*>(text_.data());
  // The position stays at the opening quote during this scan, so the decoding overload can start
  // over from there.
  size_t end = pos_ + 1;
  while (end < text_.size() && p[end] < 0x80 && p[end] != '"' && p[end] != '\\') ++end;
  if (end < text_.size() && p[end] == '"') {
    std::string s(text_.substr(pos_ + 1, end - pos_ - 1));
    pos_ = end + 1;
    return s;
  }
  std::string s;
  ReadString(s);
  return s;
}

std::optional<std::int64_t> IntegerLiteral(std::string_view literal) {
  std::int64_t value = 0;
  const char* end = literal.data() + literal.size();
  auto [ptr, ec] = std::from_chars(literal.data(), end, value);
  // For "1.5" parsing stops at the point, short of the end, so the literal is refused, not cut to
  // 1.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// The result is a view into the text and must not outlive it.
std::string_view Cursor::ReadNumber() {
  const size_t begin = pos_;
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) {
      break;
    }
    ++pos_;
  }
  return text_.substr(begin, pos_ - begin);
}

void Cursor::SkipString() {
  const char* s = text_.data();
  const size_t n = text_.size();
  ++pos_;
  while (pos_ < n) {
    const char c = s[pos_];
    if (c == '"') {
      ++pos_;
      return;
    }
    // Stepping over the escaped byte too keeps \" from ending the string.
    pos_ += c == '\\' ? 2 : 1;
  }
}

void Cursor::SkipValue() {
  switch (Next()) {
    case '"':
      SkipString();
      return;
    case 't':
    case 'n':
      pos_ += 4;
      return;
    case 'f':
      pos_ += 5;
      return;
    case '{':
    case '[':
      break;
    default:
      ReadNumber();
      return;
  }
  // Brackets balance on checked text once strings are stepped over, so a counter does.
  size_t depth = 0;
  // The first pass counts the opening bracket, so depth is above zero when first tested:
  // [{"a":"]"}] goes 1, 2, 1, 0, the quoted bracket uncounted.
  do {
    const char c = text_[pos_];
    if (c == '"') {
      SkipString();
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') --depth;
    ++pos_;
  } while (depth > 0 && pos_ < text_.size());
}

const char* KindName(char c) {
  switch (c) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

}  // namespace vyn::json
