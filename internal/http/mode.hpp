#pragma once

#include <string>
#include <string_view>

namespace vyn::http {

enum class Mode { Debug, Release, Test };

// The environment variable that selects the engine's run mode.
inline constexpr std::string_view kModeEnv = "VYN_MODE";

// The tag that starts the engine's debug lines on standard output.
inline constexpr std::string_view kDebugTag = "[VYN-debug] ";

}  // namespace vyn::http
