/*
 * Turns listen text into an endpoint in three stages: split host from port, check the port, then
 * settle the host. A wildcard is recognised first, a literal address next, and only what remains
 * goes to the system resolver, which can block the calling thread. Each stage returns its own
 * error, so later stages can rely on well-formed parts.
 */
#include "http/listen_addr.hpp"

#include <netdb.h>

#include <memory>

namespace vyn::http {
namespace {

Error addrError(const std::string& addr, const std::string& reason) {
  return Error("listen tcp: address " + addr + ": " + reason);
}

}  // namespace

Result<ListenEndpoint> ResolveListenAddr(const std::string& addr) {
  namespace ip = boost::asio::ip;
  std::string host, port;
  if (!addr.empty() && addr.front() == '[') {
    size_t end = addr.find(']');
    if (end == std::string::npos) return addrError(addr, "missing ']' in address");
    if (end + 1 >= addr.size() || addr[end + 1] != ':') {
      return addrError(addr, "missing port in address");
    }
    // For "[::1]:8080" the bracket ends at index 4, so the host is the 3 characters from 1, "::1",
    // and the port starts at 6.
    host = addr.substr(1, end - 1);
    port = addr.substr(end + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos) return addrError(addr, "missing port in address");
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    // The split is at the last colon, so an unbracketed "::1:80" leaves "::1" as host and is
    // refused here.
    if (host.find(':') != std::string::npos) return addrError(addr, "too many colons in address");
  }

  long portNum = 0;
  // Five digits at most keep stol within range, and digits alone rule out signs and blanks; 99999
  // passes here and fails the range check below.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos) {
    return addrError(port, "invalid port");
  }
  portNum = std::stol(port);
  if (portNum > 65535) return addrError(port, "invalid port");
  auto p = static_cast<unsigned short>(portNum);

  ListenEndpoint out;
  if (host.empty() || host == "0.0.0.0" || host == "::") {
    out.endpoint = ip::tcp::endpoint(ip::tcp::v6(), p);
    out.dualStack = true;
    return out;
  }
  boost::system::error_code ec;
  auto a = ip::make_address(host, ec);
  if (!ec) {
    out.endpoint = ip::tcp::endpoint(a, p);
    return out;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || !res) return Error("listen tcp: lookup " + host + ": " + gai_strerror(rc));
  // Frees the whole result list on return, so pick must not outlive this function.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  // The first IPv4 result wins wherever it stands in the list; without one, the first entry is
  // used.
  const addrinfo* pick = res;
  for (const addrinfo* r = res; r; r = r->ai_next) {
    if (r->ai_family == AF_INET) {
      pick = r;
      break;
    }
  }
  if (pick->ai_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(pick->ai_addr);
    // The resolver gives network byte order, while address_v4 takes the integer in host order.
    out.endpoint = ip::tcp::endpoint(ip::address_v4(ntohl(sin->sin_addr.s_addr)), p);
  } else {
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(pick->ai_addr);
    ip::address_v6::bytes_type b;
    std::copy(sin6->sin6_addr.s6_addr, sin6->sin6_addr.s6_addr + 16, b.begin());
    out.endpoint = ip::tcp::endpoint(ip::address_v6(b), p);
  }
  return out;
}

}  // namespace vyn::http
