/*
 * Splits the value at its first space and compares the scheme without regard to case; an early
 * return leaves the remaining fields at their defaults.
 */
#include "agent/auth_header.hpp"

#include <cctype>

namespace vyn::agent {

AuthHeader ParseAuthHeader(std::string_view value) {
  AuthHeader h;
  if (value.empty()) return h;
  h.present = true;
  size_t sp = value.find(' ');
  if (sp == std::string_view::npos) return h;
  std::string_view scheme = value.substr(0, sp);
  static constexpr std::string_view kBearer = "bearer";
  if (scheme.size() != kBearer.size()) return h;
  for (size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(scheme[i])) != kBearer[i]) return h;
  }
  h.wellFormed = true;
  // A view into the caller's text, and empty for "Bearer " with nothing after it.
  h.token = value.substr(sp + 1);
  return h;
}

}  // namespace vyn::agent
