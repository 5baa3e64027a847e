/*
 * Feeds hand-built nft JSON listings to the code that judges whether the firewall's table and its
 * two sets are ready. Small helpers write one table or set object each, and another wraps them
 * into a whole listing. One test compares the exact problem texts and their order; the other looks
 * at the flags recorded for each set.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firewall/readiness.hpp"

namespace vyn::firewall {
namespace {

using Strings = std::vector<std::string>;

std::string table(const std::string& family = "bridge", const std::string& name = "vyn_firewall") {
  return R"({"table": {"family": ")" + family + R"(", "name": ")" + name + R"(", "handle": 1}})";
}

// The flags argument is raw JSON pasted in unquoted, so a caller can pass an array or a single
// quoted string. Empty flags leave the key out altogether, and both objects stay open until the
// return closes them.
std::string set(const std::string& name, const std::string& type, const std::string& flags,
                const std::string& tableName = "vyn_firewall") {
  std::string s = R"({"set": {"family": "bridge", "name": ")" + name + R"(", "table": ")" +
                  tableName + R"(", "type": ")" + type + R"(", "handle": 2)";
  if (!flags.empty()) s += R"(, "flags": )" + flags;
  return s + "}}";
}

std::string listing(const Strings& items) {
  // The metainfo object comes first in the array, so every item can be preceded by a comma and a
  // listing of no items is still valid JSON.
  std::string out = R"({"nftables": [{"metainfo": {"version": "1.0.6"}})";
  for (const std::string& item : items) out += ", " + item;
  return out + "]}";
}

const std::string kV4 = set("smtp_blocked_v4", "ipv4_addr", R"(["interval"])");
const std::string kV6 = set("smtp_blocked_v6", "ipv6_addr", R"(["interval"])");

// A missing table is the only problem told, even when sets are listed. Otherwise the IPv4 set
// comes before the IPv6 one, and a wrong type before a missing interval flag.
TEST(RulesetProblems, SaysExactlyWhatIsMissingOrWrong) {
  struct Row {
    std::string name;
    std::string listing;
    Strings problems;
  } rows[] = {
      {"ready", listing({table(), kV4, kV6}), {}},
      {"flags as one string",
       listing({table(), set("smtp_blocked_v4", "ipv4_addr", R"("interval")"), kV6}),
       {}},
      {"other flags beside interval",
       listing({table(), set("smtp_blocked_v4", "ipv4_addr", R"(["timeout", "interval"])"), kV6}),
       {}},
      {"no table", listing({}), {"table bridge vyn_firewall is missing"}},
      {"table of another family",
       listing({table("inet"), kV4, kV6}),
       {"table bridge vyn_firewall is missing"}},
      {"set missing", listing({table(), kV6}), {"set smtp_blocked_v4 is missing"}},
      {"set in another table",
       listing({table(), table("bridge", "other"),
                set("smtp_blocked_v4", "ipv4_addr", R"(["interval"])", "other"), kV6}),
       {"set smtp_blocked_v4 is missing"}},
      {"wrong type and no interval",
       listing({table(), kV4, set("smtp_blocked_v6", "ipv4_addr", "")}),
       {"set smtp_blocked_v6 has type ipv4_addr, not ipv6_addr",
        "set smtp_blocked_v6 lacks the interval flag"}},
      {"both sets without interval",
       listing({table(), set("smtp_blocked_v4", "ipv4_addr", R"(["timeout"])"),
                set("smtp_blocked_v6", "ipv6_addr", "")}),
       {"set smtp_blocked_v4 lacks the interval flag",
        "set smtp_blocked_v6 lacks the interval flag"}},
      {"not JSON", "Error: x", {"nft's listing of the ruleset could not be read"}},
      {"not an object", "[1]", {"nft's listing of the ruleset could not be read"}},
  };
  for (const Row& row : rows) EXPECT_EQ(RulesetProblems(row.listing), row.problems) << row.name;
}

// The last set listed shares its name with the one in kV6 but belongs to the table "other", and
// the count of two must hold in spite of it.
TEST(ReadRuleset, KnowsWhichSetsCanHoldElementsThatExpire) {
  RulesetShape shape = ReadRuleset(
      listing({table(), set("smtp_blocked_v4", "ipv4_addr", R"(["interval", "timeout"])"), kV6,
               set("smtp_blocked_v6", "ipv6_addr", R"(["interval"])", "other")}));
  ASSERT_TRUE(shape.readable && shape.table);
  ASSERT_EQ(shape.sets.size(), 2u);
  EXPECT_TRUE(shape.sets["smtp_blocked_v4"].timeout);
  EXPECT_TRUE(shape.sets["smtp_blocked_v4"].interval);
  EXPECT_FALSE(shape.sets["smtp_blocked_v6"].timeout);
  // Flags written as one bare string instead of an array must be understood here too.
  EXPECT_TRUE(ReadRuleset(listing({table(), set("smtp_blocked_v4", "ipv4_addr", R"("timeout")")}))
                  .sets["smtp_blocked_v4"]
                  .timeout);
}

}  // namespace
}  // namespace vyn::firewall
