#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "json/cursor.hpp"

namespace vyn::firewall {

struct SetShape {
  std::string type;  // empty when nft gave none
  bool interval = false;
  bool timeout = false;  // the set can hold elements that expire
};

// The structure of the table bridge vyn_firewall as "nft -j -t list ruleset bridge" shows it.
struct RulesetShape {
  bool readable = false;  // the output was an nft listing at all
  bool table = false;
  std::map<std::string, SetShape> sets;  // of that table, by name
};
RulesetShape ReadRuleset(std::string_view listing);

// At the value of a set's "flags" member, as any nft listing writes it: sets the shape's flags
// from it, and moves past it.
void ReadSetFlags(json::Cursor& c, SetShape& shape);

// What the table of the agent lacks, read from "nft -j -t list ruleset bridge" (the structure of
// the bridge family, without set elements): the table bridge vyn_firewall, and in it the sets
// smtp_blocked_v4 (type ipv4_addr) and smtp_blocked_v6 (type ipv6_addr), both with the interval
// flag. Each problem is one sentence, in that order; none means ready. Output that is no nft
// listing is one problem too.
std::vector<std::string> RulesetProblems(std::string_view listing);
std::vector<std::string> RulesetProblems(const RulesetShape& shape);

}  // namespace vyn::firewall
