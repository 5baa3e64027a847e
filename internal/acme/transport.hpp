#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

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

// How the ACME client talks to the authority; tests put a fake in its place.
class Transport {
 public:
  virtual ~Transport() = default;
  // One request; a POST carries body with the given content type.
  virtual asio::awaitable<Result<HttpReply>> Send(std::string method, std::string url,
                                                  std::string body, std::string contentType) = 0;
};

// HTTPS with the server's certificate verified against the system's trust store plus the PEM
// roots of caFile (when not empty); one connection per request, each request bounded by
// timeout as a whole.
Result<std::unique_ptr<Transport>> NewHttpsTransport(asio::any_io_executor ex,
                                                     const std::string& caFile,
                                                     std::chrono::seconds timeout);

}  // namespace vyn::acme
