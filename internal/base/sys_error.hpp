#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vyn {

// "<op> <path>: <reason>", with the system's reason starting in lower case so that it reads on
// as part of the sentence the callers wrap around it.
Error SysError(std::string_view op, const std::string& path, int err);

}  // namespace vyn
