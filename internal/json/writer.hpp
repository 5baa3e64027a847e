#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vyn::json {

// Appends s as a JSON string literal: '"' and '\\' escaped with a backslash, \b \f \n \r \t,
// other control bytes as \u00XX, '<' '>' '&' as \u003c \u003e \u0026, U+2028 and U+2029
// escaped, each byte that is not part of valid UTF-8 as \ufffd.
void AppendQuoted(std::string& out, std::string_view s);

// Builds one compact JSON text. The caller writes record fields in declaration order.
class Writer {
 public:
  // Room for a typical small answer up front, so that it is built without regrowing.
  Writer() { out_.reserve(128); }
  // Room for an answer of this many bytes in all, for one too large to be built by regrowing:
  // each regrowth holds the old text and a copy of twice its size at once.
  Writer& Reserve(std::size_t bytes) {
    out_.reserve(bytes);
    return *this;
  }
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view s);
  Writer& Bool(bool b);
  Writer& Int(std::int64_t n);
  Writer& Null();
  // An absent list as null, a present one as an array of strings.
  Writer& StringList(const std::optional<std::vector<std::string>>& list);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Separate();
  std::string out_;
  bool needComma_ = false;
};

// Texts as one object, keys in ascending byte order (the keys must be distinct).
std::string StringMap(std::vector<std::pair<std::string_view, std::string_view>> entries);

}  // namespace vyn::json
