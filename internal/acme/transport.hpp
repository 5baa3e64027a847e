#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vyn::acme {

namespace asio = boost::asio;

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string, std::less<>> headers;  // names in lower case
  std::string body;

  std::string Header(std::string_view lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

// The most an authority's answer may hold: a certificate chain, and anything else (JSON).
inline constexpr std::size_t kChainLimit = std::size_t{1} << 20;
inline constexpr std::size_t kJSONLimit = std::size_t{64} << 10;

// How the ACME client talks to the authority; tests put a fake in its place.
class Transport {
 public:
  virtual ~Transport() = default;
  // One request; a POST carries body with the given content type. An answer whose body is
  // longer than limit is an error (kind TooLarge).
  virtual asio::awaitable<Result<HttpReply>> Send(std::string method, std::string url,
                                                  std::string body, std::string contentType,
                                                  std::size_t limit) = 0;
};

// The bounds of one request to the authority: connecting, then the whole exchange after it.
struct TransportTimeouts {
  std::chrono::seconds connect{10};
  std::chrono::seconds exchange{30};
};

// HTTPS with the server's certificate verified against the system's trust store plus the PEM
// roots of caFile (when not empty); one connection per request.
Result<std::unique_ptr<Transport>> NewHttpsTransport(asio::any_io_executor ex,
                                                     const std::string& caFile,
                                                     TransportTimeouts timeouts);

}  // namespace vyn::acme
