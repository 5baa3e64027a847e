/*
 * Takes one name from nothing to a PEM chain over HTTP, as a row of coroutines: directory,
 * account, order, authorizations, finalization, download. Every signed request goes through post,
 * which takes a nonce, signs, sends and stores the nonce of the reply for the next one, so the
 * steps of one client must follow each other and never overlap. The directory's URLs and the
 * account URL stay in the client between calls. Failures come back as error values at the first
 * step that meets one.
 */
#include "acme/client.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "json/writer.hpp"

namespace vyn::acme {
namespace {

constexpr std::string_view kJoseJSON = "application/jose+json";
// Authorities may refuse any nonce (Let's Encrypt now and then, test servers on purpose for
// half of them): a refusal costs one round trip, while giving up fails a whole issuance.
constexpr int kNonceRetries = 30;

Error refused(std::string_view what, const HttpReply& reply) {
  return AcmeError(std::string(what) + ": " + ProblemText(reply));
}

bool isBadNonce(const HttpReply& reply) {
  // A 400 whose body does not parse counts as an ordinary refusal, so post hands it back instead
  // of sending again.
  if (reply.status != 400) return false;
  auto problem = ReadFields(reply.body);
  return problem && problem->Get("type") == "urn:ietf:params:acme:error:badNonce";
}

}  // namespace

// Parts that are absent are left out: status 403 with only a detail of "no" gives "403: no", and a
// body that does not parse gives "403" alone.
std::string ProblemText(const HttpReply& reply) {
  std::string text = std::to_string(reply.status);
  if (auto problem = ReadFields(reply.body)) {
    if (std::string type = problem->Get("type"); !type.empty()) text.append(" ").append(type);
    if (std::string detail = problem->Get("detail"); !detail.empty()) {
      text.append(": ").append(detail);
    }
  }
  return text;
}

// The transport is held by reference and must outlive the client.
Client::Client(Transport& transport, std::string directoryURL, Key accountKey, Sleep sleep,
               std::function<WallTime()> now)
    : transport_(transport),
      directoryURL_(std::move(directoryURL)),
      accountKey_(std::move(accountKey)),
      sleep_(std::move(sleep)),
      now_(std::move(now)) {}

// A reply without the header changes nothing. In post the slot is already empty by then, so the
// next request fetches a nonce of its own.
void Client::keepNonce(const HttpReply& reply) {
  std::string n = reply.Header("replay-nonce");
  if (!n.empty()) nonce_ = std::move(n);
}

asio::awaitable<Status> Client::ensureDirectory() {
  if (!newOrderURL_.empty()) co_return std::nullopt;
  auto reply = co_await transport_.Send("GET", directoryURL_, "", "", kJSONLimit);
  if (!reply) co_return reply.error();
  if (reply->status != 200) co_return refused("directory", *reply);
  auto dir = ReadFields(reply->body);
  if (!dir) co_return AcmeError("directory: " + dir.error().Message());
  newNonceURL_ = dir->Get("newNonce");
  newAccountURL_ = dir->Get("newAccount");
  newOrderURL_ = dir->Get("newOrder");
  // Renewal information is optional: its absence is no error here, and RenewalInfo then answers
  // with none.
  renewalInfoURL_ = dir->Get("renewalInfo");
  if (newNonceURL_.empty() || newAccountURL_.empty() || newOrderURL_.empty()) {
    co_return AcmeError("directory lacks newNonce, newAccount or newOrder");
  }
  co_return std::nullopt;
}

asio::awaitable<Result<std::string>> Client::nonce() {
  // The exchange empties the slot as it hands the nonce out, so that no nonce is signed into two
  // requests.
  if (nonce_) co_return *std::exchange(nonce_, std::nullopt);
  auto reply = co_await transport_.Send("HEAD", newNonceURL_, "", "", 0);
  if (!reply) co_return reply.error();
  std::string n = reply->Header("replay-nonce");
  if (n.empty()) co_return AcmeError("no nonce from " + newNonceURL_);
  co_return n;
}

asio::awaitable<Result<HttpReply>> Client::post(const std::string& url, const std::string& payload,
                                                bool withJWK, std::size_t limit) {
  // With attempts counted from 0, kNonceRetries of 30 allows 31 sends; the last refusal is
  // returned as a reply. Replies of any status are returned, so each caller has to check the
  // status itself.
  for (int attempt = 0;; ++attempt) {
    auto n = co_await nonce();
    if (!n) co_return n.error();
    // Signed anew in each round, because the signature covers the nonce. The account request
    // passes an empty kid, as there is no account URL yet.
    auto jws = SignJWS(accountKey_, withJWK ? std::string_view() : kid_, *n, url, payload);
    if (!jws) co_return jws.error();
    auto reply = co_await transport_.Send("POST", url, *jws, std::string(kJoseJSON), limit);
    if (!reply) co_return reply.error();
    // Must come before the badNonce test: the next round takes the nonce stored here.
    keepNonce(*reply);
    // A nonce the server no longer accepts is no fault of the request: it is sent again with
    // the fresh nonce that came with the refusal.
    if (isBadNonce(*reply) && attempt < kNonceRetries) continue;
    co_return reply;
  }
}

asio::awaitable<Status> Client::ensureAccount() {
  if (!kid_.empty()) co_return std::nullopt;
  auto reply = co_await post(newAccountURL_, R"({"termsOfServiceAgreed":true})", true);
  if (!reply) co_return reply.error();
  // 201 means a new account, 200 one that already exists for this key; both carry the account's
  // URL in Location.
  if (reply->status != 200 && reply->status != 201) co_return refused("new account", *reply);
  kid_ = reply->Header("location");
  if (kid_.empty()) co_return AcmeError("account without a URL");
  co_return std::nullopt;
}

// Returns the fields at the first status outside waitWhile, a failed one included, so callers must
// still check which status ended the wait.
asio::awaitable<Result<Fields>> Client::poll(const std::string& url, WallTime deadline,
                                             std::vector<std::string> waitWhile) {
  for (int polls = 0;; ++polls) {
    auto reply = co_await post(url, "");
    if (!reply) co_return reply.error();
    if (reply->status != 200) co_return refused("poll " + url, *reply);
    auto fields = ReadFields(reply->body);
    if (!fields) co_return AcmeError(url + ": " + fields.error().Message());
    std::string status = fields->Get("status");
    if (std::find(waitWhile.begin(), waitWhile.end(), status) == waitWhile.end()) {
      co_return std::move(*fields);
    }
    std::chrono::seconds wait = PollInterval(polls);
    // Retry-After can only lengthen the wait: an interval of 2 s with 10 s asked waits 10 s, and
    // with 1 s asked still 2 s.
    if (auto asked = RetryAfter(*reply, now_())) wait = std::max(wait, *asked);
    // Checked before sleeping: with 20 s left and a wait of 30 s it gives up at once.
    if (now_() + wait > deadline) {
      co_return AcmeError("timed out waiting for " + url);
    }
    co_await sleep_(wait);
  }
}

asio::awaitable<Status> Client::authorize(const std::string& authzURL, const ChallengeBoard& board,
                                          WallTime deadline) {
  auto reply = co_await post(authzURL, "");
  if (!reply) co_return reply.error();
  if (reply->status != 200) co_return refused("authorization", *reply);
  auto authz = ReadFields(reply->body);
  if (!authz) co_return AcmeError(authz.error().Message());
  // An authority may reuse an earlier authorization, which leaves nothing to prove.
  if (authz->Get("status") == "valid") co_return std::nullopt;
  const Fields* http01 = nullptr;
  for (const auto& ch : authz->Objects("challenges")) {
    if (ch.Get("type") == "http-01") http01 = &ch;
  }
  if (!http01) co_return AcmeError("no http-01 challenge offered");
  std::string token = http01->Get("token");
  std::string url = http01->Get("url");
  auto thumb = Thumbprint(accountKey_);
  if (!thumb) co_return thumb.error();
  // Published before the challenge is accepted below, since the authority may come for it straight
  // away.
  if (auto err = board.publish(token, token + "." + *thumb)) co_return err;
  // Withdraws the token on every way out from here, errors included. It is built only after
  // publish succeeded, and it refers to the board, which must outlive this coroutine.
  struct Withdraw {
    const ChallengeBoard& b;
    std::string t;
    ~Withdraw() { b.withdraw(t); }
  } withdraw{board, token};

  // The empty object asks the authority to start validating; an empty payload would only read the
  // challenge.
  auto accepted = co_await post(url, "{}");
  if (!accepted) co_return accepted.error();
  if (accepted->status != 200) co_return refused("challenge", *accepted);
  std::vector<std::string> inProgress{"pending", "processing"};
  auto done = co_await poll(authzURL, deadline, std::move(inProgress));
  if (!done) co_return done.error();
  if (done->Get("status") != "valid") {
    std::string why;
    // The last error found is the one reported, as in "authorization invalid (type: detail)".
    for (const auto& ch : done->Objects("challenges")) {
      for (const auto& e : ch.Objects("error")) why = e.Get("type") + ": " + e.Get("detail");
    }
    co_return AcmeError("authorization " + done->Get("status") +
                        (why.empty() ? "" : " (" + why + ")"));
  }
  co_return std::nullopt;
}

asio::awaitable<Result<std::string>> Client::Obtain(const std::string& name, const Key& certKey,
                                                    const ChallengeBoard& board,
                                                    WallTime deadline) {
  // The order matters: registration needs the directory's URLs, and the requests after it are
  // signed with the account URL.
  if (auto err = co_await ensureDirectory()) co_return *err;
  if (auto err = co_await ensureAccount()) co_return *err;

  json::Writer w;
  w.BeginObject().Key("identifiers").BeginArray();
  w.BeginObject().Key("type").String("dns").Key("value").String(name).EndObject();
  w.EndArray().EndObject();
  auto created = co_await post(newOrderURL_, w.Take());
  if (!created) co_return created.error();
  if (created->status != 201) co_return refused("new order", *created);
  std::string orderURL = created->Header("location");
  auto order = ReadFields(created->body);
  if (!order || orderURL.empty()) co_return AcmeError("malformed order");

  for (const auto& authz : order->List("authorizations")) {
    if (auto err = co_await authorize(authz, board, deadline)) co_return *err;
  }
  // The order may stay pending for a moment after its last authorization turned valid.
  std::vector<std::string> pending{"pending"};
  auto ready = co_await poll(orderURL, deadline, std::move(pending));
  if (!ready) co_return ready.error();
  if (ready->Get("status") != "ready" && ready->Get("status") != "valid") {
    co_return AcmeError("order " + ready->Get("status"));
  }
  // An order that is already valid skips finalization and goes on to the download.
  if (ready->Get("status") == "ready") {
    auto csr = MakeCSR(certKey, name);
    if (!csr) co_return csr.error();
    json::Writer fw;
    fw.BeginObject().Key("csr").String(Base64URL(*csr)).EndObject();
    auto finalized = co_await post(ready->Get("finalize"), fw.Take());
    if (!finalized) co_return finalized.error();
    if (finalized->status != 200) co_return refused("finalize", *finalized);
  }
  // "ready" is waited out as well here, as the order may still show it just after finalization.
  std::vector<std::string> finalizing{"ready", "processing"};
  auto valid = co_await poll(orderURL, deadline, std::move(finalizing));
  if (!valid) co_return valid.error();
  if (valid->Get("status") != "valid" || valid->Get("certificate").empty()) {
    co_return AcmeError("order " + valid->Get("status"));
  }
  // An empty payload makes this a signed read, with the chain's own size limit in place of the
  // JSON one.
  auto cert = co_await post(valid->Get("certificate"), "", false, kChainLimit);
  if (!cert) co_return cert.error();
  if (cert->status != 200) co_return refused("certificate", *cert);
  co_return std::move(cert->body);
}

asio::awaitable<Result<std::optional<Client::Renewal>>> Client::RenewalInfo(
    const std::string& chainPEM) {
  // An authority out of reach now is not asked for a window; the renewal itself will say so,
  // when it is due.
  if (co_await ensureDirectory() || renewalInfoURL_.empty()) co_return std::nullopt;
  auto id = RenewalCertID(chainPEM);
  if (!id) co_return id.error();
  // A base ending in "/info" or "/info/" gives the same "/info/<id>".
  std::string url = renewalInfoURL_;
  if (!url.ends_with('/')) url += '/';
  // A plain GET, unsigned, so it needs neither nonce nor account.
  auto reply = co_await transport_.Send("GET", url + *id, "", "", kJSONLimit);
  if (!reply) co_return reply.error();
  if (reply->status != 200) co_return refused("renewal information", *reply);
  auto window = ReadRenewalWindow(reply->body);
  if (!window) co_return AcmeError(window.error().Message());
  co_return Renewal{*window, RetryAfter(*reply, now_())};
}

}  // namespace vyn::acme
