#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/time_source.hpp"
#include "http/context.hpp"

namespace vyn::http {

// The tag that starts every access-log line.
inline constexpr std::string_view kAccessLogTag = "[VYN]";

struct AccessLogOptions {
  int fd = 1;
  // Colours only on a terminal whose TERM is not "dumb"; decided when the middleware is built.
  bool color = false;
  // How long a request took, and the date of its line.
  std::shared_ptr<const TimeSource> time = RealTime();
};

// Decides colour for a file descriptor the way the access log does, given the value of the
// variable TERM.
bool UseColor(int fd, std::string_view term);

// The client address: forwarding headers first (every peer is trusted), then the peer.
std::string ClientIP(const Context& c);

// One line per request, written after the rest of the chain; the lines of one loop turn go out
// in one write.
HandlerFunc AccessLogger(AccessLogOptions options);

}  // namespace vyn::http
