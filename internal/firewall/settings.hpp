#pragma once

#include <chrono>
#include <string_view>

#include "base/error.hpp"

namespace vyn::firewall {

// The variable that bounds one nft run, in seconds.
inline constexpr std::string_view kTimeLimitEnv = "VYN_NFT_TIME_LIMIT";

// A run that outlasts it is killed; far above what nft needs for a million networks.
inline constexpr std::chrono::seconds kDefaultTimeLimit{600};

// The value of VYN_NFT_TIME_LIMIT (empty: the default); the error names the variable and value.
Result<std::chrono::milliseconds> ParseTimeLimit(std::string_view value);

}  // namespace vyn::firewall
