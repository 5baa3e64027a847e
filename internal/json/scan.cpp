/*
 * Checks JSON syntax byte by byte without building any values. ScanFirstValue and CheckDocument
 * both skip leading white space and pass the rest to ScanValue, which reports a complete,
 * truncated or invalid value as an Outcome. They differ in what they make of bytes after the value
 * and in the error text for data that runs out. Inside ScanValue the state says which bytes may
 * come next and a stack of frames remembers the open containers, so nesting needs no recursion.
 * InvalidCharacter turns a rejected position into a message, with QuoteChar rendering the byte.
 */
#include "json/scan.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace vyn::json {
namespace {

// Deeper documents are refused before they can exhaust the stack of whoever walks them later.
constexpr size_t kMaxDepth = 10000;

// kHex1 to kHex4 must stay consecutive and in this order: ScanValue steps from one to the next by
// adding one to the number behind the state.
enum class State : std::uint8_t {
  kBeginValue,
  kBeginValueOrEmpty,  // just after '['
  kBeginKey,
  kBeginKeyOrEmpty,  // just after '{'
  kEndValue,         // after a value inside an object or array
  kString,
  kEscape,
  kHex1,
  kHex2,
  kHex3,
  kHex4,
  kMinus,
  kZero,
  kInt,
  kDot,
  kFraction,
  kExp,
  kExpSign,
  kExpDigits,
  kLiteral,
};

// What the innermost open container expects after its current value.
enum class Frame : std::uint8_t { kKey, kMember, kElement };

// Exactly the four bytes JSON counts as white space. std::isspace would also accept vertical tab
// and form feed, and depends on the locale.
bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHex(unsigned char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Bytes that need no attention inside a string; skipping runs of them keeps long strings cheap.
bool IsPlainStringByte(unsigned char c) { return c >= 0x20 && c != '"' && c != '\\'; }

size_t SkipSpace(std::string_view data, size_t i) {
  while (i < data.size() && IsSpace(static_cast<unsigned char>(data[i]))) ++i;
  return i;
}

struct Outcome {
  enum class Kind { kValue, kTruncated, kInvalid };
  Kind kind;
  size_t pos;           // kValue: one past the value; kInvalid: the rejected byte
  std::string context;  // kInvalid
};

// Runs the state machine from the first byte of a value until that value is complete, the data
// runs out or a byte is rejected. A number at the top level has no closing byte, so it ends
// just before the first byte that cannot continue it; that byte is not consumed.
Outcome ScanValue(std::string_view data, size_t i) {
  // Read as unsigned so that bytes from 0x80 up compare greater than 0x20; as signed chars they
  // would be negative and be rejected as control characters inside strings.
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const size_t n = data.size();
  std::vector<Frame> stack;
  State st = State::kBeginValue;
  const char* word = nullptr;  // the literal being matched
  size_t wordPos = 0;

  // Captures i by reference, so the outcome carries the position of the byte being looked at when
  // it is called.
  auto invalid = [&](std::string context) {
    return Outcome{Outcome::Kind::kInvalid, i, std::move(context)};
  };
  // c follows a complete value inside a container; sets ended when c closes that container.
  auto afterValue = [&](unsigned char c, bool& ended) -> const char* {
    // White space leaves st alone, so the caller must already be in kEndValue. That is why the
    // number path below sets the state before it calls this.
    if (IsSpace(c)) return nullptr;
    Frame& top = stack.back();
    switch (top) {
      case Frame::kKey:
        // A key is scanned as an ordinary string. Only the kKey frame tells it from a value and
        // makes a colon the one byte allowed next.
        if (c == ':') {
          top = Frame::kMember;
          st = State::kBeginValue;
          return nullptr;
        }
        return "after object key";
      case Frame::kMember:
        if (c == ',') {
          // Goes to kBeginKey rather than kBeginKeyOrEmpty, so a '}' right after a comma is
          // rejected, as in {"a":1,}.
          top = Frame::kKey;
          st = State::kBeginKey;
          return nullptr;
        }
        if (c == '}') {
          stack.pop_back();
          ended = true;
          return nullptr;
        }
        return "after object key:value pair";
      case Frame::kElement:
        if (c == ',') {
          st = State::kBeginValue;
          return nullptr;
        }
        if (c == ']') {
          stack.pop_back();
          // The closed array is itself a finished value, so the main loop goes on as after any
          // other: it returns if nothing is open, otherwise it expects what the parent's frame
          // allows.
          ended = true;
          return nullptr;
        }
        return "after array element";
    }
    return nullptr;
  };

  for (; i < n; ++i) {
    const unsigned char c = p[i];
    bool ended = false;  // the value that c belongs to is complete, c included
    bool numberEnded = false;
    switch (st) {
      case State::kBeginValueOrEmpty:
        // White space falls through and breaks out below without changing the state, so "[ ]"
        // still counts as an empty array.
        if (c == ']') {
          stack.pop_back();
          ended = true;
          break;
        }
        [[fallthrough]];
      case State::kBeginValue:
        if (IsSpace(c)) break;
        switch (c) {
          case '{':
          case '[':
            // Tested before the push: 10000 containers may be open at once, and the bracket that
            // would open one more is the rejected byte.
            if (stack.size() == kMaxDepth) return invalid("exceeded max depth");
            stack.push_back(c == '{' ? Frame::kKey : Frame::kElement);
            st = c == '{' ? State::kBeginKeyOrEmpty : State::kBeginValueOrEmpty;
            break;
          case '"':
            st = State::kString;
            break;
          case '-':
            st = State::kMinus;
            break;
          case '0':
            st = State::kZero;
            break;
          case 't':
            word = "true";
            // The first letter has just been matched, so comparison resumes at the second.
            wordPos = 1;
            st = State::kLiteral;
            break;
          case 'f':
            word = "false";
            wordPos = 1;
            st = State::kLiteral;
            break;
          case 'n':
            word = "null";
            wordPos = 1;
            st = State::kLiteral;
            break;
          default:
            if (c >= '1' && c <= '9') {
              st = State::kInt;
              break;
            }
            return invalid("looking for beginning of value");
        }
        break;
      case State::kBeginKeyOrEmpty:
        if (c == '}') {
          stack.pop_back();
          ended = true;
          break;
        }
        [[fallthrough]];
      case State::kBeginKey:
        if (IsSpace(c)) break;
        if (c != '"') return invalid("looking for beginning of object key string");
        st = State::kString;
        break;
      case State::kEndValue:
        if (const char* ctx = afterValue(c, ended)) return invalid(ctx);
        break;
      case State::kString:
        if (c == '"') {
          // st is not changed here. The code after the switch either returns or sets kEndValue,
          // for keys and values alike.
          ended = true;
        } else if (c == '\\') {
          st = State::kEscape;
        } else if (c < 0x20) {
          return invalid("in string literal");
        } else {
          while (i + 1 < n && IsPlainStringByte(p[i + 1])) ++i;
        }
        break;
      case State::kEscape:
        switch (c) {
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
          case '\\':
          case '/':
          case '"':
            st = State::kString;
            break;
          case 'u':
            st = State::kHex1;
            break;
          default:
            return invalid("in string escape code");
        }
        break;
      case State::kHex1:
      case State::kHex2:
      case State::kHex3:
      case State::kHex4:
        if (!IsHex(c)) return invalid("in \\u hexadecimal character escape");
        st = st == State::kHex4 ? State::kString
                                : static_cast<State>(static_cast<std::uint8_t>(st) + 1);
        break;
      case State::kMinus:
        if (c == '0') {
          st = State::kZero;
        } else if (c >= '1' && c <= '9') {
          st = State::kInt;
        } else {
          return invalid("in numeric literal");
        }
        break;
      case State::kInt:
        if (IsDigit(c)) break;
        // An integer part may be followed by the same bytes as a lone zero, so the two states
        // share the code below.
        [[fallthrough]];
      // No digit may follow a leading zero, so the number ends there. For "01" ScanFirstValue
      // returns just the 0, while CheckDocument rejects the 1 as coming after the top-level value.
      case State::kZero:
        if (c == '.') {
          st = State::kDot;
        } else if (c == 'e' || c == 'E') {
          st = State::kExp;
        } else {
          numberEnded = true;
        }
        break;
      case State::kDot:
        if (!IsDigit(c)) return invalid("after decimal point in numeric literal");
        st = State::kFraction;
        break;
      case State::kFraction:
        if (IsDigit(c)) break;
        if (c == 'e' || c == 'E') {
          st = State::kExp;
        } else {
          numberEnded = true;
        }
        break;
      case State::kExp:
        // Accepts one sign at most: kExpSign enters below this test, so a second sign fails the
        // digit check.
        if (c == '+' || c == '-') {
          st = State::kExpSign;
          break;
        }
        [[fallthrough]];
      case State::kExpSign:
        if (!IsDigit(c)) return invalid("in exponent of numeric literal");
        st = State::kExpDigits;
        break;
      case State::kExpDigits:
        if (!IsDigit(c)) numberEnded = true;
        break;
      case State::kLiteral:
        if (c != static_cast<unsigned char>(word[wordPos])) {
          return invalid(std::string("in literal ") + word + " (expecting '" + word[wordPos] +
                         "')");
        }
        // The literal is complete at its last letter. In "nullx" the x is therefore judged as a
        // byte after the value, not as part of the word.
        if (word[++wordPos] == '\0') ended = true;
        break;
    }
    // c ended the number without belonging to it, so it still has to be handled as the byte after
    // a value. In "[12]" the ']' at index 3 first ends 12, then closes the array in the same pass,
    // and the result is position 4.
    if (numberEnded) {
      if (stack.empty()) return Outcome{Outcome::Kind::kValue, i, {}};
      st = State::kEndValue;
      if (const char* ctx = afterValue(c, ended)) return invalid(ctx);
    }
    if (ended) {
      if (stack.empty()) return Outcome{Outcome::Kind::kValue, i + 1, {}};
      st = State::kEndValue;
    }
  }
  // The data may end in these states because the digits so far form a whole number. "-", "1." and
  // "1e+" stop in other states and count as truncated, as does anything with a container still
  // open.
  const bool numberComplete =
      st == State::kZero || st == State::kInt || st == State::kFraction || st == State::kExpDigits;
  if (stack.empty() && numberComplete) return Outcome{Outcome::Kind::kValue, n, {}};
  return Outcome{Outcome::Kind::kTruncated, n, {}};
}

// pos must lie inside data. Only the single byte there is shown, so a multi-byte character appears
// as the byte at which scanning stopped.
Error InvalidCharacter(std::string_view data, size_t pos, std::string_view context) {
  return Error("invalid character " + QuoteChar(static_cast<unsigned char>(data[pos])) + " " +
               std::string(context));
}

}  // namespace

Result<Span> ScanFirstValue(std::string_view data) {
  const size_t begin = SkipSpace(data, 0);
  if (begin == data.size()) return Error("EOF");
  Outcome out = ScanValue(data, begin);
  switch (out.kind) {
    case Outcome::Kind::kValue:
      // Offsets count from the start of data, leading white space included: "  12 x" gives begin 2
      // and end 4.
      return Span{begin, out.pos};
    case Outcome::Kind::kTruncated:
      return Error("unexpected EOF");
    case Outcome::Kind::kInvalid:
      break;
  }
  return InvalidCharacter(data, out.pos, out.context);
}

Status CheckDocument(std::string_view data) {
  static constexpr const char* kEnd = "unexpected end of JSON input";
  const size_t begin = SkipSpace(data, 0);
  if (begin == data.size()) return Error(kEnd);
  Outcome out = ScanValue(data, begin);
  switch (out.kind) {
    case Outcome::Kind::kValue: {
      const size_t rest = SkipSpace(data, out.pos);
      // An empty Status means success; only white space followed the value.
      if (rest == data.size()) return std::nullopt;
      return InvalidCharacter(data, rest, "after top-level value");
    }
    case Outcome::Kind::kTruncated:
      return Error(kEnd);
    case Outcome::Kind::kInvalid:
      break;
  }
  return InvalidCharacter(data, out.pos, out.context);
}

std::string QuoteChar(unsigned char c) {
  switch (c) {
    case '\'':
      return R"('\'')";
    case '"':
      return R"('"')";
    case '\\':
      return R"('\\')";
    case '\a':
      return R"('\a')";
    case '\b':
      return R"('\b')";
    case '\f':
      return R"('\f')";
    case '\n':
      return R"('\n')";
    case '\r':
      return R"('\r')";
    case '\t':
      return R"('\t')";
    case '\v':
      return R"('\v')";
    default:
      break;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  // The two hex digits are the high and low half of the byte, so 0x1f becomes '\x1f'.
  if (c < 0x20 || c == 0x7F) return {'\'', '\\', 'x', kHex[c >> 4], kHex[c & 0xF], '\''};
  if (c < 0x7F) return {'\'', static_cast<char>(c), '\''};
  // A byte past ASCII is shown as the code point of the same number. Of U+0080..U+00FF only
  // the C1 controls, the no-break space and the soft hyphen are not printable.
  if (c < 0xA1 || c == 0xAD) {
    return {'\'', '\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF], '\''};
  }
  // Encodes the code point as two bytes of UTF-8: 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 =
  // 0xA9, which is é.
  return {'\'', static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F)), '\''};
}

}  // namespace vyn::json
