#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vyn::http {

enum class Mode { Debug, Release, Test };

// The environment variable that selects the engine's run mode.
inline constexpr std::string_view kModeEnv = "VYN_MODE";

// The mode variable's value: empty is release; an unknown value is an error that names the
// value and the accepted modes.
Result<Mode> ParseMode(std::string_view value);

// The tag that starts the engine's debug lines on standard output.
inline constexpr std::string_view kDebugTag = "[VYN-debug] ";

}  // namespace vyn::http
