#include <optional>
#include <string>
#include <unordered_map>

#include "agent/config/config.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"

namespace vyn::config {

namespace {

// Bytes are judged one by one and a byte above 127 is read as the Latin-1 character of that
// value, so a file in any encoding parses the same way, whatever the locale.
bool IsBlank(unsigned char c) {
  return c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == ' ' || c == 0x85 || c == 0xA0;
}

bool IsSpace(unsigned char c) { return c == '\n' || IsBlank(c); }

bool IsLetter(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  if (c == 0xAA || c == 0xB5 || c == 0xBA) return true;
  return c >= 0xC0 && c != 0xD7 && c != 0xF7;
}

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

bool IsNameByte(unsigned char c) {
  return IsLetter(c) || IsDigit(c) || c == '_' || c == '.' || IsBlank(c);
}

bool IsRefNameByte(unsigned char c) { return (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '_'; }

// What IsBlank accepts, for Trim.
constexpr std::string_view kBlanks("\t\v\f\r \x85\xA0", 7);

std::string_view TrimBlanks(std::string_view s) { return Trim(s, kBlanks); }

std::string FoldCRLF(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

using Vars = std::unordered_map<std::string, std::string>;

// "\$" is kept whole so that the reference pass can still see the escape.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char next = s[++i];
    if (next == 'n') {
      out += '\n';
    } else if (next == 'r') {
      out += '\r';
    } else if (next == '$') {
      out += "\\$";
    } else {
      out += next;
    }
  }
  return out;
}

// A value may reference an earlier one twice over, and each line can then double what the file
// holds: a few hundred bytes would ask for gigabytes. No real setting comes near these bounds.
constexpr std::size_t kMaxValue = std::size_t{1} << 20;
constexpr std::size_t kMaxExpanded = std::size_t{16} << 20;

// References only ever see the file's own earlier assignments: a value must not depend on
// whatever environment the agent happens to be started in, and it is never run as a command,
// so "$(" is just a reference whose "(" goes with it. Empty when the value grows past kMaxValue.
std::optional<std::string> Expand(std::string_view s, const Vars& vars) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    const bool escaped = s[j] == '\\' && j + 1 < s.size() && s[j + 1] == '$';
    if (escaped) ++j;
    if (s[j] != '$') {
      out += s[i++];
      continue;
    }
    ++j;
    if (j < s.size() && s[j] == '(') ++j;
    if (j < s.size() && s[j] == '{') ++j;
    const std::size_t nameStart = j;
    while (j < s.size() && IsRefNameByte(s[j])) ++j;
    const std::string name(s.substr(nameStart, j - nameStart));
    if (j < s.size() && s[j] == '}') ++j;

    const std::string_view whole = s.substr(i, j - i);
    if (escaped) {
      out += whole.substr(1);
    } else if (!name.empty()) {
      if (auto it = vars.find(name); it != vars.end()) {
        if (it->second.size() > kMaxValue - out.size()) return std::nullopt;
        out += it->second;
      }
    } else {
      out += whole;
    }
    i = j;
  }
  return out;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : src_(FoldCRLF(text)) {}

  Result<EnvAssignments> Run() {
    while (SkipToStatement()) {
      std::string name;
      if (auto err = ReadName(name)) return *err;
      std::string value;
      if (auto err = ReadValue(value)) return *err;
      vars_[name] = value;
      out_.emplace_back(std::move(name), std::move(value));
    }
    return std::move(out_);
  }

 private:
  bool AtEnd() const { return pos_ >= src_.size(); }
  unsigned char Peek() const { return static_cast<unsigned char>(src_[pos_]); }

  // Skips white space and comment lines; false when nothing but those remains.
  bool SkipToStatement() {
    while (!AtEnd()) {
      if (IsSpace(Peek())) {
        ++pos_;
      } else if (Peek() == '#') {
        const std::size_t eol = src_.find('\n', pos_);
        pos_ = eol == std::string::npos ? src_.size() : eol;
      } else {
        return true;
      }
    }
    return false;
  }

  Status ReadName(std::string& name) {
    static constexpr std::string_view kExport = "export";
    if (std::string_view(src_).substr(pos_).starts_with(kExport) &&
        pos_ + kExport.size() < src_.size() &&
        IsBlank(static_cast<unsigned char>(src_[pos_ + kExport.size()]))) {
      pos_ += kExport.size();
      while (!AtEnd() && IsBlank(Peek())) ++pos_;
    }

    const std::size_t start = pos_;
    for (; !AtEnd(); ++pos_) {
      const unsigned char c = Peek();
      if (c == '=' || c == ':') {
        name = std::string(TrimBlanks(std::string_view(src_).substr(start, pos_ - start)));
        ++pos_;
        return std::nullopt;
      }
      if (!IsNameByte(c)) {
        const std::size_t eol = src_.find('\n', start);
        return Error("unexpected character " + QuoteText(std::string(1, static_cast<char>(c))) +
                     " in variable name " +
                     QuoteText(std::string_view(src_).substr(
                         start, eol == std::string::npos ? std::string::npos : eol - start)));
      }
    }
    // A trailing statement without a separator is a value with an empty name, which no one
    // can set or reference, so it is harmless.
    name.clear();
    pos_ = start;
    return std::nullopt;
  }

  Status ReadValue(std::string& value) {
    while (!AtEnd() && IsBlank(Peek())) ++pos_;
    if (!AtEnd() && (Peek() == '"' || Peek() == '\'')) return ReadQuoted(value);

    std::size_t end = pos_;
    while (end < src_.size() && src_[end] != '\n' && src_[end] != '\r') ++end;
    std::string_view line = std::string_view(src_).substr(pos_, end - pos_);
    pos_ = end;
    // Only a "#" after a blank starts a comment, so values like a#b or #x survive; the last such
    // "#" is taken so that a comment itself may contain " #".
    for (std::size_t i = line.size(); i-- > 1;) {
      if (line[i] == '#' && IsBlank(static_cast<unsigned char>(line[i - 1]))) {
        line = line.substr(0, i);
        break;
      }
    }
    return expanded(TrimBlanks(line), value);
  }

  Status expanded(std::string_view text, std::string& value) {
    auto out = Expand(text, vars_);
    if (!out || out->size() > kMaxExpanded - total_) {
      return Error("value expands beyond " + std::to_string(kMaxValue >> 20) + " MiB, or the " +
                   "file's values beyond " + std::to_string(kMaxExpanded >> 20) + " MiB");
    }
    total_ += out->size();
    value = std::move(*out);
    return std::nullopt;
  }

  Status ReadQuoted(std::string& value) {
    const char quote = src_[pos_];
    const std::size_t open = pos_;
    for (std::size_t i = open + 1; i < src_.size(); ++i) {
      if (src_[i] != quote || src_[i - 1] == '\\') continue;
      std::string_view inner = std::string_view(src_).substr(open, i - open);
      while (!inner.empty() && inner.front() == quote) inner.remove_prefix(1);
      while (!inner.empty() && inner.back() == quote) inner.remove_suffix(1);
      pos_ = i + 1;
      if (quote == '"') return expanded(Unescape(inner), value);
      value = std::string(inner);
      return std::nullopt;
    }
    return Error(std::string("unterminated quoted value starting at ") +
                 QuoteText(std::string_view(src_).substr(open, 20)));
  }

  std::string src_;
  std::size_t pos_ = 0;
  std::size_t total_ = 0;  // bytes of all expanded values so far
  Vars vars_;
  EnvAssignments out_;
};

}  // namespace

Result<EnvAssignments> ParseEnv(std::string_view text) { return Parser(text).Run(); }

}  // namespace vyn::config
