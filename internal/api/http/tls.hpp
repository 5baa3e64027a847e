#pragma once

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace vyn::http {

// The TLS state of a listener: the OpenSSL context and what its callbacks read. OpenSSL calls
// back from every event loop, so the object is only read once built, and it is reached through
// the callbacks' argument rather than through globals.
class TlsServer {
 public:
  // Application protocols are offered in the server's order of preference.
  explicit TlsServer(std::vector<std::string> alpn);
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  // Reads the certificate chain and its key from PEM files.
  Status LoadFiles(const std::string& certFile, const std::string& keyFile);

  boost::asio::ssl::context& Context() { return ctx_; }

 private:
  static int selectProtocol(SSL*, const unsigned char** out, unsigned char* outlen,
                            const unsigned char* in, unsigned int inlen, void* arg);

  boost::asio::ssl::context ctx_;
  std::vector<std::string> alpn_;
};

}  // namespace vyn::http
