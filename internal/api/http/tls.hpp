#pragma once

#include <boost/asio/ssl/context.hpp>

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace vyn::http {

struct Connection;

// Chooses a connection's certificate before OpenSSL reads the client hello (by peeking at it),
// so that it may wait, for an issuance say, without holding up the event loop. An error fails
// the handshake and is logged as its reason.
using CertificateChooser = std::function<boost::asio::awaitable<Status>(Connection&)>;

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

  // Certificates chosen per connection instead of from files.
  void UseChooser(CertificateChooser chooser) { chooser_ = std::move(chooser); }
  const CertificateChooser& Chooser() const { return chooser_; }

  boost::asio::ssl::context& Context() { return ctx_; }

 private:
  static int selectProtocol(SSL*, const unsigned char** out, unsigned char* outlen,
                            const unsigned char* in, unsigned int inlen, void* arg);

  boost::asio::ssl::context ctx_;
  std::vector<std::string> alpn_;
  CertificateChooser chooser_;
};

}  // namespace vyn::http
