#pragma once

#include <string>
#include <string_view>

#include "base/text.hpp"

namespace vyn::config {

// dir and name joined with one slash and cleaned. An empty dir stands for the working
// directory, so it adds nothing rather than making the result absolute.
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace vyn::config
