#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "acme/crypto.hpp"
#include "acme/fields.hpp"
#include "acme/schedule.hpp"
#include "acme/transport.hpp"

namespace vyn::acme {

// Where HTTP-01 key authorizations are published while a challenge is in progress.
struct ChallengeBoard {
  std::function<Status(const std::string& token, const std::string& keyAuthorization)> publish;
  std::function<void(const std::string& token)> withdraw;
};

// The refusal prefix of this client's own errors.
inline constexpr std::string_view kErrorPrefix = "acme/autocert: ";

// One of this client's own errors: the prefix, then the text.
inline Error AcmeError(const std::string& text, ErrorKind kind = ErrorKind::Internal) {
  return Error(std::string(kErrorPrefix) + text, kind);
}

// RFC 8555 towards one authority, HTTP-01 only: the account (created on first use, terms
// accepted, no contact), then per certificate an order for one name, its authorizations, the
// finalization with a CSR, polling that honours Retry-After, and the chain's download.
// Requests are signed with ES256; a badNonce refusal is retried with the fresh nonce. Not safe
// for concurrent use: the manager runs one issuance at a time per name and key type, and gives
// each its own client over the shared account key.
class Client {
 public:
  using Sleep = std::function<asio::awaitable<void>(std::chrono::milliseconds)>;

  // now is the wall clock of deadlines and Retry-After dates; sleep waits on it.
  Client(Transport& transport, std::string directoryURL, Key accountKey, Sleep sleep,
         std::function<WallTime()> now);

  // The account URL (kid) once registered; a cached one skips the registration.
  const std::string& AccountURL() const { return kid_; }
  void SetAccountURL(std::string kid) { kid_ = std::move(kid); }

  // Obtains a certificate chain (PEM) for name with certKey, giving up at deadline.
  asio::awaitable<Result<std::string>> Obtain(const std::string& name, const Key& certKey,
                                              const ChallengeBoard& board, WallTime deadline);

  // What the authority suggests for the renewal of the chain's leaf, when its directory offers
  // renewal information (RFC 9773); none when it does not, or cannot be reached. recheck is
  // when to ask again.
  struct Renewal {
    RenewalWindow window;
    std::optional<std::chrono::seconds> recheck;
  };
  asio::awaitable<Result<std::optional<Renewal>>> RenewalInfo(const std::string& chainPEM);

 private:
  asio::awaitable<Status> ensureDirectory();
  asio::awaitable<Status> ensureAccount();
  asio::awaitable<Result<std::string>> nonce();
  // A signed POST (payload "" is POST-as-GET); badNonce is retried a few times.
  asio::awaitable<Result<HttpReply>> post(const std::string& url, const std::string& payload,
                                          bool withJWK = false, std::size_t limit = kJSONLimit);
  asio::awaitable<Status> authorize(const std::string& authzURL, const ChallengeBoard& board,
                                    WallTime deadline);
  // Polls url (POST-as-GET) until its status leaves the pending/processing states, less and
  // less often (PollInterval), and no sooner than a Retry-After asks.
  asio::awaitable<Result<Fields>> poll(const std::string& url, WallTime deadline,
                                       std::vector<std::string> waitWhile);
  void keepNonce(const HttpReply& reply);

  Transport& transport_;
  std::string directoryURL_;
  Key accountKey_;
  Sleep sleep_;
  std::function<WallTime()> now_;
  std::string newNonceURL_, newAccountURL_, newOrderURL_, renewalInfoURL_;
  std::string kid_;
  std::optional<std::string> nonce_;
};

// The problem document of an error answer as one text: "<status> <type>: <detail>".
std::string ProblemText(const HttpReply& reply);

}  // namespace vyn::acme
