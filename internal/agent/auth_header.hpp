#pragma once

#include <string_view>

namespace vyn::agent {

// The Authorization header as both the key check and the health endpoint read it.
struct AuthHeader {
  bool present = false;     // a non-empty first Authorization field
  bool wellFormed = false;  // "<scheme> <token>" with the scheme "bearer" in any case
  std::string_view token;
};

AuthHeader ParseAuthHeader(std::string_view firstValue);

}  // namespace vyn::agent
