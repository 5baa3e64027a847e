/*
 * Reads nft's JSON listing into a small shape of one table and its sets, then turns that shape
 * into problem sentences. The document is checked as a whole before a cursor walks it, and each
 * value that is not wanted is skipped so that the cursor stays in step. The members of an object
 * are gathered first and judged only at its end, so their order does not matter.
 */
#include "firewall/readiness.hpp"

#include <map>
#include <optional>

#include "json/cursor.hpp"
#include "json/scan.hpp"

namespace vyn::firewall {

namespace {

using json::Cursor;

// A string member's value, or nothing when it is absent or of another kind.
std::optional<std::string> readString(Cursor& c) {
  // A value of another kind must still be consumed, or the caller's member loop would go on from
  // the wrong place.
  if (c.Next() != '"') {
    c.SkipValue();
    return std::nullopt;
  }
  return c.ReadString();
}

}  // namespace

// "flags": ["interval", "timeout"] or, from some nft versions, "flags": "interval".
void ReadSetFlags(Cursor& c, SetShape& shape) {
  shape.interval = shape.timeout = false;  // a later "flags" member replaces an earlier one
  auto take = [&](std::string_view flag) {
    if (flag == "interval") shape.interval = true;
    if (flag == "timeout") shape.timeout = true;
  };
  char first = c.Next();
  if (first == '"') return take(c.ReadString());
  if (first != '[') return c.SkipValue();
  c.ForEachElement([&](Cursor& e) {
    if (e.Next() == '"') {
      take(e.ReadString());
    } else {
      e.SkipValue();
    }
  });
}

RulesetShape ReadRuleset(std::string_view listing) {
  constexpr std::string_view kTable = "vyn_firewall";
  RulesetShape shape;
  // A listing that fails the check, or is not an object, keeps readable false, so RulesetProblems
  // reports it as unreadable rather than as lacking the table.
  if (json::CheckDocument(listing) || Cursor(listing).Next() != '{') return shape;
  // Set for any object: one without an "nftables" array is readable but empty, and is then
  // reported as lacking the table.
  shape.readable = true;
  Cursor cur(listing);
  cur.Next();
  cur.ForEachMember([&](std::string_view name, Cursor& c) {
    if (name != "nftables" || c.Next() != '[') return c.SkipValue();
    c.ForEachElement([&](Cursor& item) {
      if (item.Next() != '{') return item.SkipValue();
      item.ForEachMember([&](std::string_view kind, Cursor& obj) {
        if ((kind != "table" && kind != "set") || obj.Next() != '{') return obj.SkipValue();
        std::optional<std::string> family, objName, tableName, type;
        SetShape set;
        obj.ForEachMember([&](std::string_view field, Cursor& v) {
          if (field == "family") {
            family = readString(v);
          } else if (field == "name") {
            objName = readString(v);
          } else if (field == "table") {
            tableName = readString(v);
          } else if (field == "type") {
            type = readString(v);
          } else if (field == "flags") {
            ReadSetFlags(v, set);
          } else {
            v.SkipValue();
          }
        });
        // An object whose family is absent or not a string holds nullopt here, which compares
        // unequal and is passed over too.
        if (family != "bridge") return;
        if (kind == "table" && objName == kTable) shape.table = true;
        // Does not wait for the table's own object, so a set listed before its table is still
        // kept.
        if (kind == "set" && tableName == kTable && objName) {
          set.type = type.value_or("");
          shape.sets[*objName] = std::move(set);
        }
      });
    });
  });
  return shape;
}

std::vector<std::string> RulesetProblems(std::string_view listing) {
  return RulesetProblems(ReadRuleset(listing));
}

std::vector<std::string> RulesetProblems(const RulesetShape& shape) {
  if (!shape.readable) return {"nft's listing of the ruleset could not be read"};
  // Stops here so that a missing table gives one problem, not a further one for each of its sets.
  if (!shape.table) return {"table bridge vyn_firewall is missing"};
  const auto& sets = shape.sets;
  std::vector<std::string> problems;
  for (auto [set, type] :
       {std::pair{"smtp_blocked_v4", "ipv4_addr"}, std::pair{"smtp_blocked_v6", "ipv6_addr"}}) {
    auto it = sets.find(set);
    if (it == sets.end()) {
      problems.push_back(std::string("set ") + set + " is missing");
      continue;
    }
    if (it->second.type != type) {
      problems.push_back(std::string("set ") + set + " has type " +
                         (it->second.type.empty() ? "(none)" : it->second.type) + ", not " + type);
    }
    // Checked even when the type was wrong, so one set can give two problems. A lacking timeout
    // flag is not reported here; it matters only for blocks that expire.
    if (!it->second.interval) {
      problems.push_back(std::string("set ") + set + " lacks the interval flag");
    }
  }
  return problems;
}

}  // namespace vyn::firewall
