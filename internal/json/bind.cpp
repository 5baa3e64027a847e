#include "json/bind.hpp"

#include <optional>

#include "json/cursor.hpp"
#include "json/scan.hpp"

namespace vyn::json {
namespace {

// Whether a member key names the field without regard to letter case. Besides ASCII, U+017F
// (long s) and U+212A (Kelvin sign) fold onto 's' and 'k' in Unicode's simple case folding;
// no other character folds onto an ASCII letter. name must be ASCII.
bool FoldEquals(std::string_view key, std::string_view name) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  size_t i = 0;
  for (char want : name) {
    want = lower(want);
    if (i >= key.size()) return false;
    if (key.compare(i, 2, "\xC5\xBF") == 0 && want == 's') {
      i += 2;
    } else if (key.compare(i, 3, "\xE2\x84\xAA") == 0 && want == 'k') {
      i += 3;
    } else if (lower(key[i]) == want) {
      ++i;
    } else {
      return false;
    }
  }
  return i == key.size();
}

}  // namespace

std::optional<std::int64_t> RawMember::Integer() const {
  return text.empty() ? std::nullopt : IntegerLiteral(text);
}

Result<OptionalTexts> BindStringList(std::string_view body, std::string_view record,
                                     std::string_view key, std::span<RawMember> extras) {
  Result<Span> span = ScanFirstValue(body);
  if (!span) return span.error();

  Cursor cur(body.substr(span->begin, span->end - span->begin));
  const char top = cur.Next();
  if (top == 'n') return OptionalTexts{};
  if (top != '{') {
    return Error("json: cannot unmarshal " + std::string(KindName(top)) + " into value of type " +
                 std::string(record));
  }

  // A mismatch does not stop the filling; only the first one is reported, at the end.
  std::optional<Error> mismatch;
  auto note = [&](char first, std::string_view type) {
    if (mismatch) return;
    mismatch =
        Error("json: cannot unmarshal " + std::string(KindName(first)) + " into field " +
              std::string(record) + "." + std::string(key) + " of type " + std::string(type));
  };

  for (RawMember& extra : extras) extra = RawMember{extra.key};
  OptionalTexts list;
  cur.ForEachMember([&](std::string_view memberKey, Cursor& c) {
    const char first = c.Next();
    for (RawMember& extra : extras) {
      if (memberKey != extra.key && !FoldEquals(memberKey, extra.key)) continue;
      extra = RawMember{extra.key};
      if (first == '-' || (first >= '0' && first <= '9')) {
        extra.kind = first;
        extra.text = c.ReadNumber();
        return;
      }
      if (first != 'n') extra.kind = first;
      if (first == '"') {
        c.ReadString(extra.string);
      } else {
        c.SkipValue();
      }
      return;
    }
    if (memberKey != key && !FoldEquals(memberKey, key)) {
      c.SkipValue();
      return;
    }
    if (first == 'n') {
      c.Advance(4);
      list.reset();
      return;
    }
    if (first != '[') {
      note(first, "[]string");
      c.SkipValue();
      return;
    }
    // A later occurrence replaces an earlier one. The decoded texts with their lengths take
    // no more than the rest of the value they come from, invalid UTF-8 aside: reserving that
    // spares the copies and the doubled peak of a growing buffer, while the pages reserved
    // and never written are never backed by memory.
    if (list) {
      list->Clear();
    } else {
      list.emplace();
    }
    list->Reserve(c.Remaining());
    c.ForEachElement([&](Cursor& e) {
      const char f = e.Next();
      list->AddWith([&](std::string& out) {
        if (f == '"') {
          e.ReadString(out);
        } else if (f == 'n') {
          e.Advance(4);
        } else {
          note(f, "string");
          e.SkipValue();
        }
      });
    });
  });
  if (mismatch) return std::move(*mismatch);
  return list;
}

}  // namespace vyn::json
