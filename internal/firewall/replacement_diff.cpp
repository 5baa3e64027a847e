/*
 * Compares two lists of networks by making each sorted and free of duplicates, then merging them
 * in a single pass that counts the differences. No current list is treated as an empty one.
 */
#include "firewall/replacement_diff.hpp"

#include <algorithm>

#include "firewall/address.hpp"

namespace vyn::firewall {

namespace {

template <class Texts>
std::vector<Network> networks(const Texts& texts) {
  std::vector<Network> out;
  out.reserve(std::size(texts));
  for (std::string_view text : texts) {
    if (std::optional<Network> network = CIDRNetwork(text)) out.push_back(*network);
  }
  std::sort(out.begin(), out.end());
  // Removes only equal neighbours, so it relies on the sort above; the merge needs both the order
  // and the uniqueness to count each network once.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

ReplacementDiff DiffReplacement(const std::optional<std::vector<std::string>>& current,
                                const json::TextList& wanted) {
  const std::vector<Network> now = current ? networks(*current) : std::vector<Network>{};
  const std::vector<Network> then = networks(wanted);
  ReplacementDiff diff;
  auto a = now.begin();
  auto b = then.begin();
  // With A < B < C, now {A, B} and then {B, C} count A as removed and B as kept; C remains for the
  // tail below, as added.
  while (a != now.end() && b != then.end()) {
    if (*a < *b) {
      ++diff.removed;
      ++a;
    } else if (*b < *a) {
      ++diff.added;
      ++b;
    } else {
      ++diff.kept;
      ++a;
      ++b;
    }
  }
  diff.removed += now.end() - a;
  diff.added += then.end() - b;
  return diff;
}

}  // namespace vyn::firewall
