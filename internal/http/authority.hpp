#pragma once

#include <string_view>

#include "http/context.hpp"

namespace vyn::http {

// host [":" port] as URIs write it (RFC 3986: a reg-name, an IPv4 address or a bracketed IPv6
// literal, and a port of digits), with no user information. The empty text is valid: it is what
// a client sends for a target without an authority.
bool ValidAuthority(std::string_view authority);

// A request target split into the authority it names, if it is in absolute form
// ("http://host/path?query"), and the rest, in origin form ("/path?query"; "/" when the
// absolute form has no path). absolute is false for every other form, whose origin form is the
// target itself.
struct SplitTarget {
  bool absolute = false;
  std::string_view authority;
  std::string_view originForm;
};
SplitTarget SplitRequestTarget(std::string_view target);

// The host a request is for: the authority of an absolute-form target, which takes precedence
// over the Host field, else the Host field.
std::string_view RequestAuthority(const Request& req);

}  // namespace vyn::http
