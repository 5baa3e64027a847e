#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/bind.hpp"

namespace vyn::firewall {

// Reads the JSON listing of one set ("nft -j list set ...") into CIDR texts, in document order:
// a prefix object {"prefix": {"addr": A, "len": N}} gives "A/N", a bare address gives it with
// "/32" (IPv4 and IPv4-mapped) or "/128", and a range {"range": [A, B]} gives the CIDR blocks
// that cover exactly A to B, in order, so that a set never seems to lack what it holds. An
// element with a timeout or a comment comes wrapped ({"elem": {"val": V, ...}}) and gives what
// V gives. Anything else below the top level (items of other kinds, ranges whose ends are no
// addresses) is skipped, so that one odd element spoils nothing else. Only a document that
// cannot be read as a whole fails, with "failed to parse nft JSON: ..." and no list. Nothing
// accepted gives an absent list.
//
// With timeoutFlag, also tells whether the set listed has the timeout flag; it is left alone
// when the listing holds no set.
Result<json::OptionalStrings> parseNftJSON(std::string_view output,
                                           std::optional<bool>* timeoutFlag = nullptr);

// A listed network and, for an element that expires, the whole seconds it has left; its reason
// (the element's comment) when it has one.
struct ListedEntry {
  std::string cidr;
  std::optional<std::int64_t> expiresIn;
  std::optional<std::string> reason;
  bool operator==(const ListedEntry&) const = default;
};
using OptionalEntries = std::optional<std::vector<ListedEntry>>;

// The same reading as parseNftJSON, each network with the time it has left.
Result<OptionalEntries> parseNftEntries(std::string_view output,
                                        std::optional<bool>* timeoutFlag = nullptr);

}  // namespace vyn::firewall
