/*
 * Builds compact JSON by appending to one string as the calls come in. The methods share the flag
 * needComma_: Separate writes a comma if the flag is set, opening a container or writing a key
 * clears it, and a finished value or container sets it. No stack of open containers is kept, so
 * the caller must pair each Begin with its End and follow each key with one value. StringMap
 * drives a Writer in this way for a flat object.
 */
#include "json/writer.hpp"

#include <algorithm>
#include <charconv>

#include "base/utf8.hpp"

namespace vyn::json {
namespace {

// ASCII bytes that AppendQuoted writes unchanged. '<', '>' and '&' are escaped so that a body
// can never be mistaken for markup when it ends up inside HTML.
constexpr bool IsSafeAscii(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

}  // namespace

// Copies the longest run of harmless ASCII in one append, then deals with the one character that
// stopped it, and repeats until the input is used up.
void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  out += '"';
  size_t i = 0;
  while (i < n) {
    size_t run = i;
    while (run < n && IsSafeAscii(p[run])) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i == n) break;
    const unsigned char c = p[i];
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
        default:  // other control bytes and '<' '>' '&'
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
          break;
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t width = DecodeUtf8(p + i, n - i, cp);
    // Width 0 marks bytes that do not decode. Stepping over just one lets a valid character right
    // behind it survive.
    if (width == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // Line and paragraph separators are valid in JSON but end a line in JavaScript source.
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.data() + i, width);
    }
    i += width;
  }
  out += '"';
}

// One flag is enough for any depth, because after a container closes its parent has at least that
// one value and so needs a comma before the next.
void Writer::Separate() {
  if (needComma_) out_ += ',';
  needComma_ = true;
}

Writer& Writer::BeginObject() {
  Separate();
  out_ += '{';
  needComma_ = false;
  return *this;
}

Writer& Writer::EndObject() {
  out_ += '}';
  needComma_ = true;
  return *this;
}

Writer& Writer::BeginArray() {
  Separate();
  out_ += '[';
  needComma_ = false;
  return *this;
}

Writer& Writer::EndArray() {
  out_ += ']';
  needComma_ = true;
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  Separate();
  AppendQuoted(out_, key);
  out_ += ':';
  // The member's value follows the colon directly.
  needComma_ = false;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  Separate();
  AppendQuoted(out_, s);
  return *this;
}

Writer& Writer::Bool(bool b) {
  Separate();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::Int(std::int64_t n) {
  Separate();
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room and its error code is not looked at.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, res.ptr);
  return *this;
}

Writer& Writer::Null() {
  Separate();
  out_ += "null";
  return *this;
}

Writer& Writer::StringList(const std::optional<std::vector<std::string>>& list) {
  // An absent list becomes null, but a present and empty one becomes [].
  if (!list) return Null();
  BeginArray();
  for (const std::string& s : *list) String(s);
  return EndArray();
}

// Takes the vector by value so that it can sort its own copy. The viewed texts must stay alive
// until it returns.
std::string StringMap(std::vector<std::pair<std::string_view, std::string_view>> entries) {
  // string_view compares through char_traits<char>, which orders bytes as unsigned char.
  std::sort(entries.begin(), entries.end());
  Writer w;
  w.BeginObject();
  for (const auto& [k, v] : entries) w.Key(k).String(v);
  w.EndObject();
  return w.Take();
}

}  // namespace vyn::json
