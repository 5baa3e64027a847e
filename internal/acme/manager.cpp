/*
 * Keeps TLS certificates ready for handshakes, ordering them from an ACME authority when neither
 * memory nor the cache has one. GetCertificate runs on the caller's loop; orders and renewals run
 * as coroutines on background_, and a Pending carries the result back to the waiting handshakes. A
 * new certificate goes from issue to the cache, then through serve into certs_, where the first
 * one for a name and key type also starts its renewLoop. mu_ guards the maps shared between loops
 * and is not held across a suspension. Failed orders feed a backoff that delays later ones.
 */
#include "acme/manager.hpp"

#include <algorithm>

#include <idn2.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cctype>
#include <cstdio>
#include <ctime>

#include "acme/schedule.hpp"
#include "async/wakeup.hpp"
#include "base/log.hpp"

namespace vyn::acme {

namespace asio = boost::asio;
using std::chrono::system_clock;

namespace {

constexpr std::string_view kAccountKeyEntry = "acme_account+key";
constexpr std::string_view kBeginCert = "-----BEGIN CERTIFICATE-----";

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// One issuance in progress and the handshakes waiting for it, from any event loop.
struct Manager::Pending {
  std::mutex mu;
  bool done = false;
  Result<std::shared_ptr<const Certified>> result = Error("pending");
  std::vector<async::Wakeup::Handle> waiters;

  // Can run twice, once from Stop and again when the order itself ends; the later result then
  // replaces the earlier for a waiter that has not read it yet.
  void Finish(Result<std::shared_ptr<const Certified>> r) {
    std::vector<async::Wakeup::Handle> woken;
    {
      std::lock_guard lock(mu);
      done = true;
      result = std::move(r);
      woken.swap(waiters);
    }
    for (auto& w : woken) w.Wake();
  }

  // Until the issuance ends or giveUp is woken first.
  asio::awaitable<Result<std::shared_ptr<const Certified>>> Wait(async::Wakeup& giveUp,
                                                                 const std::string& name) {
    async::Wakeup::Handle waker = giveUp.Waker();
    {
      // The check and the registration share one lock, so a Finish on another thread either is
      // seen here or finds the waker in the list; no wake-up falls between.
      std::lock_guard lock(mu);
      if (done) co_return result;
      waiters.push_back(waker);
    }
    // The deadline and Finish wake the same object, so only done tells which it was; when both
    // came, the result wins.
    co_await giveUp.Wait();
    std::lock_guard lock(mu);
    if (done) co_return result;
    std::erase(waiters, waker);
    co_return AcmeError("gave up waiting for the certificate of " + name);
  }
};

// Builds the object from PEM texts, with the dates and names that InspectChain reports. The first
// certificate becomes leaf_ and the ones after it chain_, so chain_ stays empty for a chain of
// one.
Result<std::shared_ptr<const Certified>> Certified::FromPEM(std::string_view keyPEM,
                                                            std::string_view chainPEM) {
  auto key = Key::FromPEM(keyPEM);
  if (!key) return key.error();
  auto info = InspectChain(chainPEM, *key);
  if (!info) return info.error();
  // The constructor is private, which rules out make_shared. From here on the destructor frees
  // what has been read so far, also on the early return below.
  std::shared_ptr<Certified> c(new Certified(std::move(*key)));
  c->notBefore_ = system_clock::from_time_t(info->notBefore);
  c->notAfter_ = system_clock::from_time_t(info->notAfter);
  c->names_ = info->dnsNames;
  c->chainPEM_ = std::string(chainPEM);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(chainPEM.data(), static_cast<int>(chainPEM.size())), &BIO_free);
  c->chain_ = sk_X509_new_null();
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (!c->leaf_) {
      c->leaf_ = x;
    } else {
      sk_X509_push(c->chain_, x);
    }
  }
  // Reading ends by failing to find another certificate, which leaves an entry in the thread's
  // OpenSSL error queue; a later TLS call could be blamed for it.
  ERR_clear_error();
  if (!c->leaf_) return Error("no certificate in the chain");
  return std::shared_ptr<const Certified>(std::move(c));
}

Certified::~Certified() {
  if (leaf_) X509_free(leaf_);
  if (chain_) sk_X509_pop_free(chain_, X509_free);
}

bool Certified::UseOn(SSL* ssl) const {
  // The final 1 lets this replace a certificate already set on the connection. OpenSSL takes its
  // own references, so the Certified may go away while the connection lives on.
  return SSL_use_cert_and_key(ssl, leaf_, key_.get(), chain_, 1) == 1;
}

std::string_view OutcomeName(OrderOutcome outcome) {
  switch (outcome) {
    case OrderOutcome::Issued:
      return "ok";
    case OrderOutcome::Rejected:
      return "rejected";
    case OrderOutcome::Failed:
      break;
  }
  return "failed";
}

// ".Example.COM." becomes "example.com". The dot is looked for after the outer ones are stripped,
// so "localhost." and "..." are both refused as Unserved.
Result<std::string> NormalizeServerName(std::string_view serverName) {
  if (serverName.empty()) return AcmeError("missing server name");
  std::string_view name = serverName;
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.find('.') == std::string_view::npos) {
    return AcmeError("server name component count invalid", ErrorKind::Unserved);
  }
  char* ascii = nullptr;
  std::string z(name);
  int rc = idn2_to_ascii_8z(z.c_str(), &ascii, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK || ascii == nullptr) {
    if (ascii) idn2_free(ascii);
    return AcmeError("server name contains invalid character");
  }
  std::string out = lower(ascii);
  idn2_free(ascii);
  return out;
}

Manager::Manager(ManagerOptions options, asio::any_io_executor background)
    : opt_(std::move(options)), background_(std::move(background)), cache_(opt_.cacheDir) {
  auto allowed = NormalizeServerName(opt_.domain);
  if (allowed) allowed_ = *allowed;
}

Status Manager::CheckHost(std::string_view host) const {
  // Validation requests name the default port now and then ("D:80"); that is still D.
  if (host.ends_with(":80")) host.remove_suffix(3);
  // Without the first test an empty host would match an allowed_ left empty by a failed
  // conversion. The comparison is exact: a host with capitals is refused.
  if (allowed_.empty() || host != allowed_) {
    return AcmeError("host \"" + std::string(host) + "\" not configured in the host policy",
                     ErrorKind::Unserved);
  }
  return std::nullopt;
}

std::string Manager::cacheKey(const std::string& name, KeyType type) const {
  return type == KeyType::RSA ? name + "+rsa" : name;
}

namespace {

// ACME tokens are base64url (RFC 8555 8.3); anything else in a request's path never names one,
// and is not looked up at all.
bool mayBeToken(std::string_view token) {
  constexpr std::size_t kMaxToken = 128;
  if (token.empty() || token.size() > kMaxToken) return false;
  return std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

}  // namespace

std::optional<std::string> Manager::KeyAuthorization(const std::string& token) const {
  if (!mayBeToken(token)) return std::nullopt;
  {
    std::lock_guard lock(mu_);
    if (auto it = tokens_.find(token); it != tokens_.end()) return it->second;
  }
  auto cached = cache_.Get(token + "+http-01");
  if (!cached) {
    LogPrint(LogLevel::Warning,
             std::string(kErrorPrefix) + "challenge entry unreadable: " + cached.error().Message());
    return std::nullopt;
  }
  if (*cached) return **cached;
  return std::nullopt;
}

// Null covers each way of having nothing usable: no entry, an unreadable or damaged one, one for
// another name or key type, and one expired. GetCertificate then goes on to the host check and an
// order.
std::shared_ptr<const Certified> Manager::fromCache(const std::string& name, KeyType type) {
  std::string key = cacheKey(name, type);
  auto data = cache_.Get(key);
  if (!data) {
    LogPrint(LogLevel::Warning, std::string(kErrorPrefix) + "cache entry " + key +
                                    " unreadable: " + data.error().Message());
    return nullptr;
  }
  if (!*data) return nullptr;
  std::string_view text = **data;
  size_t at = text.find(kBeginCert);
  auto cert = at == std::string_view::npos
                  ? Result<std::shared_ptr<const Certified>>(Error("no certificate in the entry"))
                  : Certified::FromPEM(text.substr(0, at), text.substr(at));
  if (!cert) {
    LogPrint(LogLevel::Warning, std::string(kErrorPrefix) + "ignoring cache entry " + key + ": " +
                                    cert.error().Message());
    return nullptr;
  }
  const auto& names = (*cert)->names_;
  bool covers = std::find(names.begin(), names.end(), name) != names.end();
  // An end of validity equal to now counts as expired. Expiry is dropped without a warning, being
  // the ordinary end of an entry.
  if (!covers || (*cert)->Type() != type || opt_.time->WallNow() >= (*cert)->NotAfter()) {
    if (!covers || (*cert)->Type() != type) {
      LogPrint(LogLevel::Warning, std::string(kErrorPrefix) + "ignoring cache entry " + key +
                                      ": it is for another name or key");
    }
    return nullptr;
  }
  return *cert;
}

namespace {

std::string typeName(KeyType type) { return type == KeyType::RSA ? "rsa" : "ecdsa"; }

std::string timeText(system_clock::time_point t) {
  return FormatUTCTime(system_clock::to_time_t(t));
}

// The backoff entry: "<failures> <next attempt, seconds since the epoch>".
std::string backoffEntry(int failures, system_clock::time_point next) {
  // Three failures and a next attempt 1000 seconds after the epoch give "3 1000", which backoff
  // reads back in this order.
  return std::to_string(failures) + " " +
         std::to_string(
             std::chrono::duration_cast<std::chrono::seconds>(next.time_since_epoch()).count()) +
         "\n";
}

}  // namespace

// Puts a certificate in memory and starts the renewal loop of its slot once. Two threads may load
// the same cache entry and both come here; the flag, tested and set under one lock, lets just one
// start the loop.
void Manager::serve(const std::string& name, KeyType type, std::shared_ptr<const Certified> cert,
                    bool issued) {
  bool startRenewal = false;
  {
    std::lock_guard lock(mu_);
    Slot slot{name, type};
    certs_[slot] = std::move(cert);
    if (issued) issuedAt_[slot] = opt_.time->WallNow();
    startRenewal = !renewing_[slot] && !stopped_;
    renewing_[slot] = renewing_[slot] || startRenewal;
  }
  if (startRenewal) {
    asio::co_spawn(background_, renewLoop(name, type), asio::detached);
  }
}

void Manager::Stop() {
  std::map<Slot, std::shared_ptr<Pending>> pending;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    // Emptied here and finished after unlocking, so that Pending's lock is not taken inside mu_. A
    // sleeping renewal loop sees stopped_ within about one clockPoll.
    pending.swap(pending_);
  }
  for (auto& [slot, p] : pending) p->Finish(AcmeError("the agent is stopping"));
}

Manager::Backoff Manager::backoff(const Slot& slot) {
  // The entry is made on the first look, so the cache is read once per slot; an unreadable or
  // malformed one leaves zero failures, which holds nothing back.
  auto [it, fresh] = backoff_.try_emplace(slot);
  if (!fresh) return it->second;
  // Not yet looked at in this process: a restart must not forget a failing authority.
  std::string key = cacheKey(slot.first, slot.second) + "+backoff";
  auto data = cache_.Get(key);
  if (!data) {
    LogPrint(LogLevel::Warning, std::string(kErrorPrefix) + "cache entry " + key +
                                    " unreadable: " + data.error().Message());
  } else if (*data) {
    long long failures = 0, next = 0;
    if (std::sscanf((*data)->c_str(), "%lld %lld", &failures, &next) == 2 && failures > 0 &&
        failures < 1000 && next > 0) {
      it->second.failures = static_cast<int>(failures);
      // A time further ahead than the longest wait is not one this agent wrote.
      auto at = system_clock::time_point(std::chrono::seconds(next));
      // With backoffLast at 24 hours the cap is 30 hours from now, the longest wait plus the
      // quarter recordOutcome may add.
      it->second.next =
          std::min(at, opt_.time->WallNow() + opt_.backoffLast + opt_.backoffLast / 4);
    }
  }
  return it->second;
}

void Manager::recordOutcome(const Slot& slot, bool ok) {
  std::string key = cacheKey(slot.first, slot.second) + "+backoff";
  Backoff b;
  {
    std::lock_guard lock(mu_);
    b = backoff(slot);
    if (ok) {
      if (b.failures == 0) return;
      backoff_[slot] = Backoff{};
    } else {
      b.failures += 1;
      auto wait = BackoffDelay(b.failures, opt_.backoffFirst, opt_.backoffLast);
      // A wait of 60 seconds puts the next order 60 to 75 seconds ahead; the spread keeps slots
      // that failed together from retrying together.
      b.next = opt_.time->WallNow() + wait +
               randomUpTo(std::chrono::duration_cast<std::chrono::milliseconds>(wait) / 4);
      backoff_[slot] = b;
    }
  }
  Status err = ok ? cache_.Delete(key) : cache_.Put(key, backoffEntry(b.failures, b.next));
  if (err) {
    LogPrint(LogLevel::Error, std::string(kErrorPrefix) + "cannot keep the backoff of " +
                                  slot.first + ": " + err->Message());
  }
}

asio::awaitable<Result<std::shared_ptr<const Certified>>> Manager::GetCertificate(
    const ClientHello& hello, async::Wakeup& giveUp) {
  auto name = NormalizeServerName(hello.serverName.value_or(""));
  if (!name) co_return name.error();
  KeyType type = ChooseKeyType(hello);
  Slot slot{*name, type};
  {
    std::lock_guard lock(mu_);
    if (auto it = certs_.find(slot); it != certs_.end()) co_return it->second;
  }
  if (auto cached = fromCache(*name, type)) {
    serve(*name, type, cached, false);
    co_return cached;
  }
  if (auto err = CheckHost(*name)) co_return *err;

  std::shared_ptr<Pending> pending;
  bool start = false;
  {
    std::lock_guard lock(mu_);
    // Tested under the same lock that adds to pending_: either Stop finds the new entry there, or
    // this sees stopped_.
    if (stopped_) co_return AcmeError("the agent is stopping");
    if (auto b = backoff(slot); b.failures > 0 && opt_.time->WallNow() < b.next) {
      co_return AcmeError("no certificate for " + *name +
                          ": the last order failed; the next is not before " + timeText(b.next));
    }
    // A new key yields a null pointer, which marks this caller as the one to start the order;
    // later callers find it set and share it.
    auto& p = pending_[slot];
    if (!p) {
      p = std::make_shared<Pending>();
      start = true;
    }
    // p refers into the map, and the order's coroutine erases that entry when it ends, so the
    // pointer is copied out.
    pending = p;
  }
  if (start) {
    auto self = shared_from_this();
    asio::co_spawn(
        background_,
        [self, pending, slot]() -> asio::awaitable<void> {
          auto r = co_await self->order(slot.first, slot.second, "issue");
          {
            std::lock_guard lock(self->mu_);
            // By now order has recorded any failure, so a handshake that finds the slot free again
            // meets the backoff rather than starting another order at once.
            self->pending_.erase(slot);
          }
          // Comes before Finish, because that call moves r away, and so that the certificate is in
          // memory by the time the waiters wake.
          if (r) self->serve(slot.first, slot.second, *r, true);
          pending->Finish(std::move(r));
        },
        asio::detached);
  }
  // fetch_add gives the count before this caller: the 256th waiter sees 255 and stays, the 257th
  // sees 256 and leaves. An order it has started runs on without it.
  if (waiting_.fetch_add(1) >= kMaxWaiting) {
    waiting_.fetch_sub(1);
    co_return AcmeError("too many handshakes waiting for a certificate");
  }
  auto r = co_await pending->Wait(giveUp, *name);
  waiting_.fetch_sub(1);
  co_return r;
}

std::vector<Manager::Served> Manager::ServedCertificates() const {
  std::lock_guard lock(mu_);
  std::vector<Served> served;
  for (const auto& [slot, cert] : certs_) {
    if (!cert) continue;
    auto next = nextRenewal_.find(slot);
    served.push_back({slot.first, slot.second, cert->NotAfter(),
                      next == nextRenewal_.end() ? system_clock::time_point{} : next->second});
  }
  return served;
}

// Tries memory, then the cache, then makes a key. account_ has no lock, nor have accountURL_ and
// random_: they are touched only by coroutines on background_, which must therefore not run on
// several threads at once.
asio::awaitable<Result<Key>> Manager::accountKey() {
  if (account_) co_return *account_;
  auto data = cache_.Get(kAccountKeyEntry);
  if (!data) {
    LogPrint(LogLevel::Warning,
             std::string(kErrorPrefix) + "account key unreadable: " + data.error().Message());
  } else if (*data) {
    auto key = Key::FromPEM(**data);
    if (key && key->Type() == KeyType::ECDSA) {
      account_ = *key;
      co_return *key;
    }
    LogPrint(LogLevel::Warning, std::string(kErrorPrefix) +
                                    "ignoring damaged account key in the cache; making a new one");
  }
  auto key = Key::Generate(KeyType::ECDSA);
  if (!key) co_return key.error();
  // Stored before use, so that no account is registered under a key that a restart would lose.
  if (auto err = cache_.Put(kAccountKeyEntry, key->PEM()))
    co_return AcmeError("cannot keep the account key: " + err->Message());
  account_ = *key;
  co_return *key;
}

asio::awaitable<void> Manager::sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(background_, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

std::chrono::milliseconds Manager::randomUpTo(std::chrono::milliseconds max) {
  // The distribution needs its lower bound not above the upper one; a negative span, as from a
  // window that ends before it starts, gives 0.
  if (max.count() <= 0) return std::chrono::milliseconds(0);
  std::uniform_int_distribution<std::int64_t> d(0, max.count());
  return std::chrono::milliseconds(d(random_));
}

Result<std::unique_ptr<Transport>> Manager::transport() {
  return opt_.transport ? opt_.transport(background_)
                        : NewHttpsTransport(background_, opt_.caFile, TransportTimeouts{});
}

// Wraps issue with the bookkeeping of one order. kind is a view kept across a suspension, so its
// text must outlive the order; both callers pass literals.
asio::awaitable<Result<std::shared_ptr<const Certified>>> Manager::order(std::string name,
                                                                         KeyType type,
                                                                         std::string_view kind) {
  OrderOutcome outcome = OrderOutcome::Failed;
  auto r = co_await issue(name, type, outcome);
  if (r) outcome = OrderOutcome::Issued;
  if (opt_.onOutcome) opt_.onOutcome(kind, outcome);
  Slot slot{name, type};
  recordOutcome(slot, r.ok());
  if (!r) {
    Backoff b;
    {
      std::lock_guard lock(mu_);
      b = backoff(slot);
    }
    LogPrint(LogLevel::Error, std::string(kErrorPrefix) + "ordering a certificate (" +
                                  typeName(type) + ") for " + name +
                                  " failed: " + r.error().Message() +
                                  "; the next order is not before " + timeText(b.next));
  }
  co_return r;
}

asio::awaitable<Result<std::shared_ptr<const Certified>>> Manager::issue(std::string name,
                                                                         KeyType type,
                                                                         OrderOutcome& outcome) {
  auto account = co_await accountKey();
  if (!account) co_return account.error();
  auto link = transport();
  if (!link) co_return link.error();
  auto self = shared_from_this();
  Client client(
      **link, opt_.directoryURL, *account,
      [self](std::chrono::milliseconds d) { return self->sleep(d); },
      [time = opt_.time] { return time->WallNow(); });
  client.SetAccountURL(accountURL_);
  auto certKey = Key::Generate(type);
  if (!certKey) co_return certKey.error();

  ChallengeBoard board{[self](const std::string& token, const std::string& ka) -> Status {
                         {
                           std::lock_guard lock(self->mu_);
                           self->tokens_[token] = ka;
                         }
                         return self->cache_.Put(token + "+http-01", ka);
                       },
                       [self](const std::string& token) {
                         {
                           std::lock_guard lock(self->mu_);
                           self->tokens_.erase(token);
                         }
                         (void)self->cache_.Delete(token + "+http-01");
                       }};
  auto chain =
      co_await client.Obtain(name, *certKey, board, opt_.time->WallNow() + opt_.attemptLimit);
  // Kept before the result is looked at, so an account made during a failed order is used again by
  // the next one.
  if (!client.AccountURL().empty()) accountURL_ = client.AccountURL();
  if (!chain) co_return chain.error();
  // What an authority hands out is served to every client: a chain for another name or key, or
  // one that is not valid now, is refused whole.
  if (auto bad =
          CheckIssuedChain(*chain, *certKey, name, system_clock::to_time_t(opt_.time->WallNow()))) {
    outcome = OrderOutcome::Rejected;
    co_return AcmeError("the chain issued is refused: " + bad->Message());
  }
  auto cert = Certified::FromPEM(certKey->PEM(), *chain);
  if (!cert) {
    outcome = OrderOutcome::Rejected;
    co_return AcmeError("the chain issued is unusable: " + cert.error().Message());
  }
  if (auto err = cache_.Put(cacheKey(name, type), certKey->PEM() + *chain)) {
    LogPrint(LogLevel::Error, std::string(kErrorPrefix) + "cannot cache the certificate of " +
                                  name + ": " + err->Message());
  }
  co_return *cert;
}

// Starts from the time the lifetime alone gives and lets the authority's window replace it; a
// failed transport, account or query keeps the first. slot and cert are references held across
// suspensions, so the caller must keep both alive.
asio::awaitable<Manager::RenewalPlan> Manager::planRenewal(const Slot& slot,
                                                           const Certified& cert) {
  RenewalPlan plan;
  auto& due = plan.due;
  due = RenewalTime(cert.NotBefore(), cert.NotAfter(), opt_.renewBefore,
                    randomUpTo(opt_.renewJitter));
  auto link = transport();
  auto account = co_await accountKey();
  if (link && account) {
    Client client(
        **link, opt_.directoryURL, *account,
        [self = shared_from_this()](std::chrono::milliseconds d) { return self->sleep(d); },
        [time = opt_.time] { return time->WallNow(); });
    auto info = co_await client.RenewalInfo(cert.ChainPEM());
    if (!info) {
      LogPrint(LogLevel::Warning, std::string(kErrorPrefix) + "no renewal information for " +
                                      slot.first + ": " + info.error().Message());
    } else if (*info) {
      const auto& w = (*info)->window;
      // A random point in the window spreads renewals. For a certificate of 90 days the result is
      // held to day 81 at the latest.
      auto at = w.start +
                randomUpTo(std::chrono::duration_cast<std::chrono::milliseconds>(w.end - w.start));
      // A window that reaches past the last tenth of the lifetime is not followed that far.
      due = std::min<system_clock::time_point>(
          at, cert.NotAfter() - (cert.NotAfter() - cert.NotBefore()) / 10);
      // An interval of 10 minutes becomes 1 hour, one of 3 days becomes 24 hours.
      auto recheck =
          std::clamp<std::chrono::seconds>((*info)->recheck.value_or(opt_.renewalInfoRecheck),
                                           std::chrono::hours(1), std::chrono::hours(24));
      plan.recheck = opt_.time->WallNow() + recheck;
    }
  }
  std::lock_guard lock(mu_);
  if (auto it = issuedAt_.find(slot); it != issuedAt_.end()) {
    // Without this floor, a certificate already due when issued would be ordered again straight
    // away, over and over.
    due = std::max(due, it->second + opt_.renewAfterIssued);
  }
  // After a failed renewal the old certificate is still due; this moves the next try to the end of
  // the backoff.
  if (auto b = backoff(slot); b.failures > 0) due = std::max(due, b.next);
  nextRenewal_[slot] = due;
  co_return plan;
}

asio::awaitable<void> Manager::renewLoop(std::string name, KeyType type) {
  // The loop lives as long as the process; it must keep its manager alive with it.
  auto self = shared_from_this();
  Slot slot{name, type};
  for (;;) {
    std::shared_ptr<const Certified> cert;
    {
      std::lock_guard lock(mu_);
      if (stopped_) co_return;
      cert = certs_[slot];
    }
    auto plan = co_await planRenewal(slot, *cert);
    // The clock is read again on each pass and no sleep exceeds clockPoll, so a jump of the wall
    // clock is noticed within that time, even with a due date weeks away.
    for (auto now = opt_.time->WallNow(); now < plan.due; now = opt_.time->WallNow()) {
      if (plan.recheck && now >= *plan.recheck) {
        // The authority may have moved its window, e.g. ahead of a mass revocation.
        plan = co_await planRenewal(slot, *cert);
        continue;
      }
      auto until = plan.recheck ? std::min(plan.due, *plan.recheck) : plan.due;
      co_await sleep(std::min<std::chrono::milliseconds>(
          std::chrono::duration_cast<std::chrono::milliseconds>(until - now), opt_.clockPoll));
      std::lock_guard lock(mu_);
      if (stopped_) co_return;
    }
    auto renewed = co_await order(name, type, "renew");
    // On failure the old certificate stays in certs_ and the next planRenewal waits out the
    // backoff. renewing_ is already set, so serve starts no second loop.
    if (renewed) serve(name, type, *renewed, true);
  }
}

}  // namespace vyn::acme
