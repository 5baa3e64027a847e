#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.hpp"

namespace vyn {

// A setting that counts something: a whole number from 1 to max, in decimal digits alone. The
// error names the variable, the unit and the text given:
// "VYN_THREADS must be a number of threads from 1 to 256: \"0\"". An empty text is an error too;
// callers give their default for it first.
Result<std::uint64_t> ParseCountSetting(std::string_view name, std::string_view value,
                                        std::string_view unit, std::uint64_t max);

}  // namespace vyn
