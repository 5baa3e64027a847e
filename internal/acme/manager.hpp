#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include "acme/cache.hpp"
#include "acme/client.hpp"
#include "acme/client_hello.hpp"
#include "acme/crypto.hpp"

namespace vyn::acme {

// A certificate chain with its key, ready to be put on a TLS connection.
class Certified {
 public:
  static Result<std::shared_ptr<const Certified>> FromPEM(std::string_view keyPEM,
                                                          std::string_view chainPEM);
  ~Certified();
  Certified(const Certified&) = delete;
  Certified& operator=(const Certified&) = delete;

  // Makes this the certificate of the connection's handshake.
  bool UseOn(SSL* ssl) const;
  std::chrono::system_clock::time_point NotAfter() const { return notAfter_; }
  KeyType Type() const { return key_.Type(); }

 private:
  Certified(Key key) : key_(std::move(key)) {}
  Key key_;
  X509* leaf_ = nullptr;
  STACK_OF(X509) * chain_ = nullptr;
  std::chrono::system_clock::time_point notAfter_;
  std::vector<std::string> names_;
  friend class Manager;
};

struct ManagerOptions {
  std::string domain;  // the one name certificates are obtained for, as configured
  std::string cacheDir;
  std::string directoryURL;
  std::string caFile;  // extra roots for the authority's HTTPS
  // Renewal starts this long before expiry, less a random delay up to renewJitter.
  std::chrono::hours renewBefore{24 * 30};
  std::chrono::minutes renewJitter{60};
  // A failed renewal is tried again after a random delay in this range; each attempt is
  // bounded.
  std::chrono::minutes retryMin{30}, retryMax{60};
  std::chrono::minutes attemptLimit{10};
  // How long a handshake may wait for an issuance, and how long a failure is remembered.
  std::chrono::minutes handshakeWait{5};
  std::chrono::seconds failureMemory{60};
  // The wall clock of certificate validity and renewal, and how often a waiting renewal looks
  // at it; tests move the clock instead of waiting.
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
  std::chrono::milliseconds clockPoll{std::chrono::minutes(1)};
  // Told of each issuance ("issue") and renewal ("renew") as it ends, for the metrics.
  std::function<void(std::string_view kind, bool ok)> onOutcome;
  // Talks to the authority; the default is HTTPS.
  std::function<Result<std::unique_ptr<Transport>>(boost::asio::any_io_executor)> transport;
};

// When a certificate valid until notAfter is renewed: renewBefore earlier, less jitter.
std::chrono::system_clock::time_point RenewalTime(std::chrono::system_clock::time_point notAfter,
                                                  std::chrono::hours renewBefore,
                                                  std::chrono::milliseconds jitter);

// Obtains, caches, serves and renews the certificates of one name, an ECDSA and an RSA one,
// each on first demand. Safe to call from every event loop at once: one issuance at a time per
// name and key type, and handshakes that need the same certificate wait for it together.
class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // background runs issuances and renewals.
  Manager(ManagerOptions options, boost::asio::any_io_executor background);

  // The host policy's one name: the configured domain in its ASCII lower-case form; empty
  // when it cannot be converted (then every name is refused).
  const std::string& AllowedName() const { return allowed_; }
  Status CheckHost(std::string_view host) const;

  // The certificates served now: name, key type, end of validity.
  struct Served {
    std::string name;
    KeyType type;
    std::chrono::system_clock::time_point notAfter;
  };
  std::vector<Served> ServedCertificates() const;

  // The certificate for a handshake, by the checks in order: server name present, with a
  // dot, convertible; memory, then cache; host policy; then an issuance while the caller
  // waits. A failure is remembered for a while, during which the name fails at once.
  boost::asio::awaitable<Result<std::shared_ptr<const Certified>>> GetCertificate(
      const ClientHello& hello);

  // The key authorization of an HTTP-01 token in progress: memory first, then the cache.
  std::optional<std::string> KeyAuthorization(const std::string& token) const;

 private:
  struct Pending;
  using Slot = std::pair<std::string, KeyType>;

  std::string cacheKey(const std::string& name, KeyType type) const;
  std::shared_ptr<const Certified> fromCache(const std::string& name, KeyType type);
  boost::asio::awaitable<Result<std::shared_ptr<const Certified>>> issue(
      std::string name, KeyType type, std::chrono::minutes limit);
  boost::asio::awaitable<Result<Key>> accountKey();
  boost::asio::awaitable<void> renewLoop(std::string name, KeyType type);
  void serve(const std::string& name, KeyType type, std::shared_ptr<const Certified> cert);
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds d);
  std::chrono::milliseconds randomUpTo(std::chrono::milliseconds max);

  ManagerOptions opt_;
  boost::asio::any_io_executor background_;
  DirCache cache_;
  std::string allowed_;
  mutable std::mutex mu_;
  std::map<Slot, std::shared_ptr<const Certified>> certs_;
  std::map<Slot, std::chrono::steady_clock::time_point> failedAt_;
  std::map<Slot, std::shared_ptr<Pending>> pending_;
  std::map<Slot, bool> renewing_;
  std::map<std::string, std::string> tokens_;
  std::optional<Key> account_;
  std::string accountURL_;
  std::mt19937_64 random_{std::random_device{}()};
};

// Checks a server name and gives its ASCII lower-case form, with the texts a refused handshake
// reports.
Result<std::string> NormalizeServerName(std::string_view serverName);

}  // namespace vyn::acme
