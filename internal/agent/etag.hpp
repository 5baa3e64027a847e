#pragma once

#include <string>
#include <string_view>

#include "firewall/listing.hpp"
#include "json/bind.hpp"

namespace vyn::agent {

// A strong entity tag of both sets' contents, independent of the order nft lists them in:
// "\"<64 hex digits>\"", the SHA-256 of the sorted texts, each followed by a line feed.
std::string ContentTag(const json::OptionalStrings& networks);
// The same tag from a listing with expiry times, which do not count: a network's time running
// down is no change.
std::string ContentTag(const firewall::OptionalEntries& entries);

// Whether an If-Match field value ("*", or a comma-separated list of entity tags) names the
// current tag. Comparison is strong: a weak tag (W/"...") never matches.
bool IfMatchHolds(std::string_view field, std::string_view currentTag);

}  // namespace vyn::agent
