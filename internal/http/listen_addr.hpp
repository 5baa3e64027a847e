#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <string>

#include "base/error.hpp"

namespace vyn::http {

struct ListenEndpoint {
  boost::asio::ip::tcp::endpoint endpoint;
  // A wildcard host takes IPv4 and IPv6 alike on one socket.
  bool dualStack = false;
};

// Resolves a "host:port" text as a listener would: the host may be empty, an IP address
// (IPv6 in brackets) or a name; the port is decimal from 0 to 65535. Errors read
// "listen tcp: address <addr>: <reason>".
Result<ListenEndpoint> ResolveListenAddr(const std::string& addr);

}  // namespace vyn::http
