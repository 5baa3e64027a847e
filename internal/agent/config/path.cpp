/*
 * Joins path texts; without a dir, name is cleaned alone, with no slash added.
 */
#include "agent/config/path.hpp"

namespace vyn::config {

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return CleanPath(name);
  std::string joined(dir);
  joined += '/';
  joined += name;
  return CleanPath(joined);
}

}  // namespace vyn::config
