#pragma once

#include <string>
#include <string_view>

namespace vyn::config {

// text in double quotes with control and non-ASCII bytes escaped as in a C string literal, so
// that an error message shows exactly which bytes were rejected.
std::string QuoteText(std::string_view text);

}  // namespace vyn::config
