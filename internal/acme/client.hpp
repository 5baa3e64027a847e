#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "acme/crypto.hpp"
#include "acme/fields.hpp"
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
inline Error AcmeError(const std::string& text) { return Error(std::string(kErrorPrefix) + text); }

// RFC 8555 towards one authority, HTTP-01 only: the account (created on first use, terms
// accepted, no contact), then per certificate an order for one name, its authorizations, the
// finalization with a CSR, polling that honours Retry-After, and the chain's download.
// Requests are signed with ES256; a badNonce refusal is retried with the fresh nonce. Not safe
// for concurrent use: the manager runs one issuance at a time per name and key type, and gives
// each its own client over the shared account key.
class Client {
 public:
  using Sleep = std::function<asio::awaitable<void>(std::chrono::milliseconds)>;

  Client(Transport& transport, std::string directoryURL, Key accountKey, Sleep sleep);

  // The account URL (kid) once registered; a cached one skips the registration.
  const std::string& AccountURL() const { return kid_; }
  void SetAccountURL(std::string kid) { kid_ = std::move(kid); }

  // Obtains a certificate chain (PEM) for name with certKey, giving up at deadline (a
  // steady-clock time).
  asio::awaitable<Result<std::string>> Obtain(const std::string& name, const Key& certKey,
                                              const ChallengeBoard& board,
                                              std::chrono::steady_clock::time_point deadline);

 private:
  asio::awaitable<Status> ensureDirectory();
  asio::awaitable<Status> ensureAccount();
  asio::awaitable<Result<std::string>> nonce();
  // A signed POST (payload "" is POST-as-GET); badNonce is retried a few times.
  asio::awaitable<Result<HttpReply>> post(const std::string& url, const std::string& payload,
                                          bool withJWK = false);
  asio::awaitable<Status> authorize(const std::string& authzURL, const ChallengeBoard& board,
                                    std::chrono::steady_clock::time_point deadline);
  // Polls url (POST-as-GET) until its status leaves the pending/processing states.
  asio::awaitable<Result<Fields>> poll(const std::string& url,
                                       std::chrono::steady_clock::time_point deadline,
                                       std::vector<std::string> waitWhile);
  void keepNonce(const HttpReply& reply);

  Transport& transport_;
  std::string directoryURL_;
  Key accountKey_;
  Sleep sleep_;
  std::string newNonceURL_, newAccountURL_, newOrderURL_;
  std::string kid_;
  std::optional<std::string> nonce_;
  std::chrono::milliseconds retryAfter_{1000};
};

// The problem document of an error answer as one text: "<status> <type>: <detail>".
std::string ProblemText(const HttpReply& reply);

// Retry-After in seconds (the date form counts as absent), bounded to [lo, hi].
std::chrono::milliseconds RetryAfter(const HttpReply& reply, std::chrono::milliseconds fallback,
                                     std::chrono::milliseconds lo, std::chrono::milliseconds hi);

}  // namespace vyn::acme
