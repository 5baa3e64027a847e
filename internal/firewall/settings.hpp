#pragma once

#include <chrono>

namespace vyn::firewall {

// How long one nft run may take unless told otherwise; far above what nft needs for a million
// networks. A run that outlasts its limit is killed.
inline constexpr std::chrono::seconds kDefaultTimeLimit{600};

}  // namespace vyn::firewall
