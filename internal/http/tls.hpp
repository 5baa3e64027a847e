#pragma once

#include <boost/asio/ssl/context.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace vyn::http {

struct Connection;

// Chooses a connection's certificate before OpenSSL sees the client hello, so that it may wait,
// for an issuance say, without holding up the event loop. It reads the hello off the socket
// itself and gives back every byte it read, which OpenSSL then reads before the socket. An error
// fails the handshake and is logged as its reason.
using CertificateChooser = std::function<boost::asio::awaitable<Result<std::string>>(Connection&)>;

// A certificate a listener serves, as the metrics show it.
struct ServedCertificate {
  std::string name;           // the first DNS name, else the subject's common name
  std::string keyType;        // "ecdsa", "rsa" or "other"
  std::int64_t notAfter = 0;  // seconds since the epoch
};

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
  // From now on a handshake needs a client certificate that chains to one of the CAs in this
  // PEM file.
  Status RequireClientCertificates(const std::string& caFile);

  // The certificate loaded from files, if any.
  const std::optional<ServedCertificate>& Loaded() const { return loaded_; }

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
  std::optional<ServedCertificate> loaded_;
};

}  // namespace vyn::http
