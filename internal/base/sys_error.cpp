/*
 * Turns an errno value into an Error of the default kind, Internal; callers pass errno before
 * another call can change it.
 */
#include "base/sys_error.hpp"

#include <cctype>
#include <system_error>

namespace vyn {

Error SysError(std::string_view op, const std::string& path, int err) {
  std::string reason = std::generic_category().message(err);
  if (!reason.empty()) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return Error(std::string(op) + " " + path + ": " + reason);
}

}  // namespace vyn
