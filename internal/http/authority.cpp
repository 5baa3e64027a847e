/*
 * Finds the host and port text a request names and checks its form. SplitRequestTarget cuts an
 * absolute-form target in two, RequestAuthority uses it to choose between the target and the Host
 * field, and ValidAuthority judges such a text by grammar alone, with no name lookup. The views
 * handed out point into the caller's target or request and must not outlive it.
 */
#include "http/authority.hpp"

#include <arpa/inet.h>

#include <array>
#include <string>
#include <string_view>

namespace vyn::http {
namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// unreserved / sub-delims: the characters of a reg-name besides %XX escapes. Looked up in a
// table: the Host of every request is checked.
constexpr std::array<bool, 256> kNameChars = [] {
  std::array<bool, 256> table{};
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (char c : std::string_view("-._~!$&'()*+,;=")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool isNameChar(char c) { return kNameChars[static_cast<unsigned char>(c)]; }

// An empty name passes. A '%' needs two hex digits after it: "%41" passes, while "%4" fails
// because i + 2 reaches the size.
bool validRegName(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%') {
      if (i + 2 >= name.size() || !isHex(name[i + 1]) || !isHex(name[i + 2])) return false;
      i += 2;
    } else if (!isNameChar(name[i])) {
      return false;
    }
  }
  return true;
}

// "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
bool validFutureLiteral(std::string_view lit) {
  // The shortest form has four characters, as in "v1.a"; a dot at index 1 would leave no hex digit
  // after the v.
  if (lit.size() < 4 || (lit[0] != 'v' && lit[0] != 'V')) return false;
  std::size_t dot = lit.find('.');
  if (dot == std::string_view::npos || dot < 2 || dot + 1 == lit.size()) return false;
  for (std::size_t i = 1; i < dot; ++i) {
    if (!isHex(lit[i])) return false;
  }
  for (char c : lit.substr(dot + 1)) {
    if (c != ':' && (c == '%' || !isNameChar(c))) return false;
  }
  return true;
}

bool validIPLiteral(std::string_view lit) {
  if (validFutureLiteral(lit)) return true;
  if (lit.size() >= INET6_ADDRSTRLEN) return false;
  // inet_pton needs a terminated string, which a view does not promise; the length check above
  // keeps this copy small.
  std::string text(lit);
  in6_addr addr{};
  return inet_pton(AF_INET6, text.c_str(), &addr) == 1;
}

}  // namespace

bool ValidAuthority(std::string_view authority) {
  std::string_view host = authority;
  std::string_view port;
  if (host.starts_with('[')) {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    port = rest.empty() ? rest : rest.substr(1);
    if (!validIPLiteral(host.substr(1, close - 1))) return false;
  } else {
    // The first colon splits, so "a:1:2" gives the port "1:2", which the digit check below
    // refuses. An empty port, as in "a:", passes.
    std::size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    if (!validRegName(host)) return false;
  }
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

SplitTarget SplitRequestTarget(std::string_view target) {
  SplitTarget split{false, {}, target};
  std::size_t scheme = target.starts_with("http://") ? 7 : target.starts_with("https://") ? 8 : 0;
  if (scheme == 0) return split;
  split.absolute = true;
  std::string_view rest = target.substr(scheme);
  std::size_t end = rest.find_first_of("/?");
  split.authority = rest.substr(0, end);
  split.originForm = end == std::string_view::npos ? std::string_view("/") : rest.substr(end);
  return split;
}

std::string_view RequestAuthority(const Request& req) {
  std::string_view target(req.target().data(), req.target().size());
  SplitTarget split = SplitRequestTarget(target);
  if (split.absolute) return split.authority;
  auto host = req.find(bhttp::field::host);
  if (host == req.end()) return {};
  return {host->value().data(), host->value().size()};
}

}  // namespace vyn::http
