#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "firewall/partition.hpp"
#include "json/bind.hpp"
#include "json/text_list.hpp"

namespace vyn::testing {

inline json::TextList ListOf(const std::vector<std::string>& texts) {
  json::TextList list;
  for (const std::string& text : texts) list.Add(text);
  return list;
}

// The texts of a change in the order its answer gives them, IPv4 first; absent for none.
inline json::OptionalStrings Answered(const json::TextList& texts,
                                      const firewall::Partition& partition) {
  if (texts.empty()) return std::nullopt;
  std::vector<std::string> out;
  firewall::ForEachByFamily(texts, partition,
                            [&](std::string_view text) { out.emplace_back(text); });
  return out;
}

}  // namespace vyn::testing
