#include "firewall/listing.hpp"

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "firewall/address.hpp"
#include "firewall/range_blocks.hpp"
#include "firewall/readiness.hpp"
#include "json/cursor.hpp"
#include "json/scan.hpp"

namespace vyn::firewall {

namespace {

using json::Cursor;
using json::KindName;

// The listing is walked in place, after one syntax check of the whole text, instead of being
// built into a tree first: a set of a million elements would otherwise cost several hundred
// megabytes and most of the time of a listing.

// A member as a record field decodes it: every occurrence of the key must have an acceptable
// kind, and the last one wins. A null value counts as the member being absent.
struct Field {
  static constexpr size_t kNone = static_cast<size_t>(-1);
  size_t value = kNone;  // where the last occurrence's value starts, unless it is null
  char mismatch = 0;     // the first byte of the first occurrence of a kind not accepted
  bool present() const { return value != kNone; }
};

// The members of the object that starts at `at` named key; `accepted` lists the first bytes of
// the acceptable kinds ('-' stands for every number).
Field field(std::string_view text, size_t at, std::string_view key, std::string_view accepted) {
  Field result;
  Cursor cur(text, at);
  cur.ForEachMember([&](std::string_view name, Cursor& c) {
    if (name == key) {
      const char first = text[c.Pos()];
      const char kind = (first == '-' || (first >= '0' && first <= '9')) ? '-' : first;
      if (first != 'n' && accepted.find(kind) == std::string_view::npos && !result.mismatch) {
        result.mismatch = first;
      }
      result.value = first == 'n' ? Field::kNone : c.Pos();
    }
    c.SkipValue();
  });
  return result;
}

std::string stringAt(std::string_view text, size_t at) {
  Cursor cur(text, at);
  return cur.ReadString();
}

// {"prefix": {"addr": A, "len": N}} as "A/N"; nothing when the element is not of that shape or
// its address is empty.
std::optional<std::string> prefixElement(std::string_view text, size_t at) {
  if (text[at] != '{') return std::nullopt;
  Field prefix = field(text, at, "prefix", "{");
  if (prefix.mismatch || !prefix.present()) return std::nullopt;
  Field addr = field(text, prefix.value, "addr", "\"");
  Field len = field(text, prefix.value, "len", "-");
  if (addr.mismatch || len.mismatch || !addr.present()) return std::nullopt;
  std::string out = stringAt(text, addr.value);
  if (out.empty()) return std::nullopt;
  std::int64_t length = 0;
  if (len.present()) {
    Cursor cur(text, len.value);
    std::optional<std::int64_t> parsed = json::IntegerLiteral(cur.ReadNumber());
    if (!parsed) return std::nullopt;
    length = *parsed;
  }
  out += '/';
  out += std::to_string(length);
  return out;
}

// A bare address as a host network, the text kept as nft wrote it.
std::optional<std::string> addressElement(std::string_view text, size_t at) {
  if (text[at] != '"') return std::nullopt;
  std::string address = stringAt(text, at);
  if (address.empty()) return std::nullopt;
  std::optional<Family> family = AddressFamily(address);
  if (!family) return std::nullopt;
  address += *family == Family::IPv4 ? "/32" : "/128";
  return address;
}

Error parseError(const Error& cause) { return Error::Wrap("failed to parse nft JSON: ", cause); }

Error mismatchError(char found, std::string_view into) {
  return parseError(Error("json: cannot unmarshal " + std::string(KindName(found)) + " into " +
                          std::string(into)));
}

using Strings = std::vector<std::string>;
using Entries = std::vector<ListedEntry>;

// What an element carries besides its network, as the detailed listing reads it.
struct Extras {
  std::optional<std::int64_t> expiresIn;
  std::optional<std::string> reason;
};

void add(Strings& out, std::string network, const Extras&) { out.push_back(std::move(network)); }
void add(Entries& out, std::string network, const Extras& extras) {
  out.push_back(ListedEntry{std::move(network), extras.expiresIn, extras.reason});
}

// The value at cur as a record field whose kind is `open` (an object or an array), walked by
// `walk` into the occurrence's result. Every occurrence of the member must be of that kind or
// null, and the last one wins; null counts as absent. Walking each occurrence as it comes,
// rather than finding the last one first, reads a large listing once instead of twice.
template <class List>
struct Member {
  std::optional<List> chosen;
  char mismatch = 0;

  template <class Walk>
  void Take(Cursor& cur, char open, Walk walk) {
    const char first = cur.Next();
    if (first == open) {
      chosen = walk(cur);
      return;
    }
    if (first != 'n' && !mismatch) mismatch = first;
    chosen.reset();
    cur.SkipValue();
  }
};

// {"range": [A, B]} as the CIDR blocks that cover it; nothing when it is not of that shape.
template <class List>
bool appendRange(std::string_view text, size_t at, const Extras& extras, List& out) {
  if (text[at] != '{') return false;
  Field range = field(text, at, "range", "[");
  if (range.mismatch || !range.present()) return false;
  std::vector<std::string> ends;
  Cursor list(text, range.value);
  list.ForEachElement([&](Cursor& e) {
    if (e.Next() == '"') {
      ends.push_back(e.ReadString());
    } else {
      ends.emplace_back();
      e.SkipValue();
    }
  });
  if (ends.size() != 2) return false;
  std::vector<std::string> blocks = RangeBlocks(ends[0], ends[1]);
  if (blocks.empty()) return false;
  for (std::string& block : blocks) add(out, std::move(block), extras);
  return true;
}

// A bare address, a prefix object or a range, appended as networks; false for anything else.
template <class List>
bool takeValue(std::string_view text, size_t at, const Extras& extras, List& out) {
  std::optional<std::string> network = prefixElement(text, at);
  if (!network) network = addressElement(text, at);
  if (network) {
    add(out, std::move(*network), extras);
    return true;
  }
  return appendRange(text, at, extras, out);
}

// An integer member's value, when it is one.
std::optional<std::int64_t> integerAt(std::string_view text, const Field& member) {
  if (member.mismatch || !member.present()) return std::nullopt;
  Cursor cur(text, member.value);
  return json::IntegerLiteral(cur.ReadNumber());
}

// {"elem": {"val": V, "timeout": T, "expires": E, "comment": C}}: how nft lists an element that
// carries a timeout or a comment. V is read as a bare element would be; the seconds left are
// "expires", or the whole "timeout" when nft gives no "expires"; the comment is the block's
// reason.
template <class List>
void takeWrapped(std::string_view text, size_t at, List& out) {
  if (text[at] != '{') return;
  Field elem = field(text, at, "elem", "{");
  if (elem.mismatch || !elem.present()) return;
  Field val = field(text, elem.value, "val", "{\"");
  if (val.mismatch || !val.present()) return;
  Extras extras;
  if constexpr (std::is_same_v<List, Entries>) {
    extras.expiresIn = integerAt(text, field(text, elem.value, "expires", "-"));
    if (!extras.expiresIn)
      extras.expiresIn = integerAt(text, field(text, elem.value, "timeout", "-"));
    Field comment = field(text, elem.value, "comment", "\"");
    if (!comment.mismatch && comment.present()) extras.reason = stringAt(text, comment.value);
  }
  takeValue(text, val.value, extras, out);
}

// One element of an "elem" array, appended as networks; any other element is skipped.
template <class List>
void takeElement(std::string_view text, Cursor& cur, List& out) {
  const size_t at = cur.Pos();
  if (!takeValue(text, at, Extras{}, out)) takeWrapped(text, at, out);
  cur.SkipValue();
}

// A "set" object: the networks of its "elem" array; nothing when that is missing or odd. Tells
// whether the set has the timeout flag as well.
template <class List>
std::optional<List> setNetworks(std::string_view text, Cursor& cur,
                                std::optional<bool>* timeoutFlag) {
  Member<List> elem;
  SetShape shape;  // a set without "flags" has none
  cur.ForEachMember([&](std::string_view name, Cursor& c) {
    if (name == "flags") return ReadSetFlags(c, shape);
    if (name != "elem") return c.SkipValue();
    elem.Take(c, '[', [&](Cursor& list) {
      List networks;
      list.ForEachElement([&](Cursor& e) { takeElement(text, e, networks); });
      return std::optional<List>(std::move(networks));
    });
  });
  if (timeoutFlag) *timeoutFlag = shape.timeout;
  if (elem.mismatch) return std::nullopt;
  return std::move(elem.chosen);
}

// The "nftables" array: the networks of every set item in order; other items are skipped.
template <class List>
std::optional<List> itemsNetworks(std::string_view text, Cursor& cur,
                                  std::optional<bool>* timeoutFlag) {
  List all;
  cur.ForEachElement([&](Cursor& item) {
    if (item.Next() != '{') return item.SkipValue();
    Member<List> set;
    item.ForEachMember([&](std::string_view name, Cursor& c) {
      if (name != "set") return c.SkipValue();
      set.Take(c, '{', [&](Cursor& obj) { return setNetworks<List>(text, obj, timeoutFlag); });
    });
    if (set.mismatch || !set.chosen) return;
    if (all.empty()) {
      all = std::move(*set.chosen);
    } else {
      all.insert(all.end(), std::make_move_iterator(set.chosen->begin()),
                 std::make_move_iterator(set.chosen->end()));
    }
  });
  return all;
}

template <class List>
Result<std::optional<List>> parseListing(std::string_view output,
                                         std::optional<bool>* timeoutFlag) {
  if (Status bad = json::CheckDocument(output)) return parseError(*bad);
  Cursor cur(output);
  const char first = cur.Next();
  if (first == 'n') return std::optional<List>{};
  if (first != '{') return mismatchError(first, "nftOutput");
  Member<List> nftables;
  cur.ForEachMember([&](std::string_view name, Cursor& c) {
    if (name != "nftables") return c.SkipValue();
    nftables.Take(c, '[',
                  [&](Cursor& list) { return itemsNetworks<List>(output, list, timeoutFlag); });
  });
  if (nftables.mismatch) return mismatchError(nftables.mismatch, "nftOutput.nftables");
  // Nothing accepted is an absent list, not an empty one.
  if (!nftables.chosen || nftables.chosen->empty()) return std::optional<List>{};
  return std::optional<List>(std::move(nftables.chosen));
}

}  // namespace

Result<json::OptionalStrings> parseNftJSON(std::string_view output,
                                           std::optional<bool>* timeoutFlag) {
  return parseListing<Strings>(output, timeoutFlag);
}

Result<OptionalEntries> parseNftEntries(std::string_view output, std::optional<bool>* timeoutFlag) {
  return parseListing<Entries>(output, timeoutFlag);
}

}  // namespace vyn::firewall
