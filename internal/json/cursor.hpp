#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vyn::json {

// Walks JSON text that has already passed the syntax check, so it never validates anything;
// the listing reader and the binder share it. Every read starts at the first byte of a token.
class Cursor {
 public:
  explicit Cursor(std::string_view text, size_t pos = 0) : text_(text), pos_(pos) {}

  // Where the cursor is; a cursor made at a saved position reads on from there.
  size_t Pos() const { return pos_; }

  // Skips white space and returns the next byte, or '\0' at the end of the text.
  char Next();
  void Advance(size_t n) { pos_ += n; }

  // At an opening quote: appends the decoded string to out and moves past the closing quote.
  // Invalid UTF-8 becomes one U+FFFD per byte, a lone surrogate escape one U+FFFD.
  void ReadString(std::string& out);
  // The same as a new string. When nothing needs decoding, the text is copied at its exact
  // size: a million short strings otherwise carry twice the capacity they need.
  std::string ReadString();
  // At a number: returns its literal text.
  std::string_view ReadNumber();
  // At any value: moves past it.
  void SkipValue();
  // The bytes from the cursor to the end of the text.
  size_t Remaining() const { return text_.size() - pos_; }

  // At '{': calls f(name, *this) for each member, with the cursor at the first byte of its
  // value; f must move past that value. Ends after the closing '}'.
  template <class F>
  void ForEachMember(F f) {
    std::string name;
    Advance(1);
    for (char c = Next(); c != '}'; c = Next()) {
      if (c == ',') {
        Advance(1);
        Next();
      }
      name.clear();
      ReadString(name);
      Next();  // ':'
      Advance(1);
      Next();
      f(std::string_view(name), *this);
    }
    Advance(1);
  }

  // At '[': calls f(*this) for each element, with the cursor at its first byte; f must move
  // past it. Ends after the closing ']'.
  template <class F>
  void ForEachElement(F f) {
    Advance(1);
    for (char c = Next(); c != ']'; c = Next()) {
      if (c == ',') {
        Advance(1);
        Next();
      }
      f(*this);
    }
    Advance(1);
  }

 private:
  void SkipString();

  std::string_view text_;
  size_t pos_ = 0;
};

// A number's literal (as ReadNumber gives it) as a 64-bit integer; nothing for a fraction, an
// exponent or a value out of range.
std::optional<std::int64_t> IntegerLiteral(std::string_view literal);

// The kind of value whose first byte is c, as named in type mismatch texts.
const char* KindName(char c);

}  // namespace vyn::json
