#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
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
#include "async/wakeup.hpp"
#include "base/time_source.hpp"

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
  std::chrono::system_clock::time_point NotBefore() const { return notBefore_; }
  std::chrono::system_clock::time_point NotAfter() const { return notAfter_; }
  const std::string& ChainPEM() const { return chainPEM_; }
  KeyType Type() const { return key_.Type(); }

 private:
  Certified(Key key) : key_(std::move(key)) {}
  Key key_;
  X509* leaf_ = nullptr;
  STACK_OF(X509) * chain_ = nullptr;
  std::chrono::system_clock::time_point notBefore_, notAfter_;
  std::vector<std::string> names_;
  std::string chainPEM_;
  friend class Manager;
};

// How an order for a certificate ended.
enum class OrderOutcome { Issued, Rejected, Failed };
std::string_view OutcomeName(OrderOutcome outcome);  // "ok", "rejected", "failed"

struct ManagerOptions {
  std::string domain;  // the one name certificates are obtained for, as configured
  std::string cacheDir;
  std::string directoryURL;
  std::string caFile;  // extra roots for the authority's HTTPS
  // Renewal starts when the smaller of this and a third of the lifetime remains, less a random
  // delay up to renewJitter, or in the authority's renewal window when it offers one; never
  // sooner than renewAfterIssued after a certificate this process obtained.
  std::chrono::hours renewBefore{24 * 30};
  std::chrono::minutes renewJitter{60};
  std::chrono::minutes renewAfterIssued{60};
  // How often renewal information is asked for again when the authority names no time (within
  // 1 hour and a day when it does).
  std::chrono::hours renewalInfoRecheck{6};
  // After a failed order the next waits backoffFirst, doubled for each failure in a row up to
  // backoffLast, plus up to a quarter more at random; kept in the cache across restarts. Each
  // order is bounded by attemptLimit.
  std::chrono::seconds backoffFirst{std::chrono::minutes(1)};
  std::chrono::seconds backoffLast{std::chrono::hours(24)};
  std::chrono::minutes attemptLimit{10};
  // The wall clock of certificate validity, renewal and backoff, and how often a waiting
  // renewal looks at it; tests move the clock instead of waiting.
  std::shared_ptr<const TimeSource> time;
  std::chrono::milliseconds clockPoll{std::chrono::minutes(1)};
  // Told of each order ("issue" on a handshake's demand, "renew") as it ends, for the metrics.
  std::function<void(std::string_view kind, OrderOutcome outcome)> onOutcome;
  // Talks to the authority; the default is HTTPS.
  std::function<Result<std::unique_ptr<Transport>>(boost::asio::any_io_executor)> transport;
};

// Obtains, caches, serves and renews the certificates of one name, an ECDSA and an RSA one,
// each on first demand. Safe to call from every event loop at once: one issuance at a time per
// name and key type, and handshakes that need the same certificate wait for it together.
class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // background runs issuances and renewals: a loop of its own, so that no authority, however
  // slow or large its answers, holds up a connection.
  Manager(ManagerOptions options, boost::asio::any_io_executor background);

  // The host policy's one name: the configured domain in its ASCII lower-case form; empty
  // when it cannot be converted (then every name is refused).
  const std::string& AllowedName() const { return allowed_; }
  Status CheckHost(std::string_view host) const;

  // The certificates served now: name, key type, end of validity, next renewal (the epoch
  // when none is planned yet).
  struct Served {
    std::string name;
    KeyType type;
    std::chrono::system_clock::time_point notAfter;
    std::chrono::system_clock::time_point nextRenewal;
  };
  std::vector<Served> ServedCertificates() const;

  // The certificate for a handshake, by the checks in order: server name present, with a
  // dot, convertible; memory, then cache; host policy; then an issuance while the caller
  // waits, until giveUp is woken (the handshake's deadline) or the manager stops. At most
  // kMaxWaiting handshakes wait at once; more fail at once, as do all while a failed issuance
  // backs off.
  static constexpr std::size_t kMaxWaiting = 256;
  boost::asio::awaitable<Result<std::shared_ptr<const Certified>>> GetCertificate(
      const ClientHello& hello, async::Wakeup& giveUp);

  // Ends every wait and issuance: the agent is stopping. Nothing is started afterwards.
  void Stop();

  // The key authorization of an HTTP-01 token in progress: memory first, then the cache.
  std::optional<std::string> KeyAuthorization(const std::string& token) const;

 private:
  struct Pending;
  using Slot = std::pair<std::string, KeyType>;
  struct Backoff {
    int failures = 0;
    std::chrono::system_clock::time_point next{};
  };

  std::string cacheKey(const std::string& name, KeyType type) const;
  std::shared_ptr<const Certified> fromCache(const std::string& name, KeyType type);
  boost::asio::awaitable<Result<std::shared_ptr<const Certified>>> issue(std::string name,
                                                                         KeyType type,
                                                                         OrderOutcome& outcome);
  // Runs one order and keeps the backoff (and the metrics) up to date with its outcome.
  boost::asio::awaitable<Result<std::shared_ptr<const Certified>>> order(std::string name,
                                                                         KeyType type,
                                                                         std::string_view kind);
  Backoff backoff(const Slot& slot);  // under mu_
  void recordOutcome(const Slot& slot, bool ok);
  boost::asio::awaitable<Result<Key>> accountKey();
  // When to renew cert, and when to ask the authority again if it offered a renewal window.
  struct RenewalPlan {
    std::chrono::system_clock::time_point due;
    std::optional<std::chrono::system_clock::time_point> recheck;
  };
  boost::asio::awaitable<RenewalPlan> planRenewal(const Slot& slot, const Certified& cert);
  boost::asio::awaitable<void> renewLoop(std::string name, KeyType type);
  void serve(const std::string& name, KeyType type, std::shared_ptr<const Certified> cert,
             bool issued);
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds d);
  std::chrono::milliseconds randomUpTo(std::chrono::milliseconds max);
  Result<std::unique_ptr<Transport>> transport();

  ManagerOptions opt_;
  boost::asio::any_io_executor background_;
  DirCache cache_;
  std::string allowed_;
  mutable std::mutex mu_;
  bool stopped_ = false;
  std::atomic<std::size_t> waiting_{0};
  std::map<Slot, std::shared_ptr<const Certified>> certs_;
  std::map<Slot, std::chrono::system_clock::time_point> issuedAt_, nextRenewal_;
  std::map<Slot, Backoff> backoff_;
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
