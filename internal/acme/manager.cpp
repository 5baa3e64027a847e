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

#include "common/log.hpp"
#include "common/wakeup.hpp"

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
  std::vector<Wakeup::Handle> waiters;

  void Finish(Result<std::shared_ptr<const Certified>> r) {
    std::vector<Wakeup::Handle> woken;
    {
      std::lock_guard lock(mu);
      done = true;
      result = std::move(r);
      woken.swap(waiters);
    }
    for (auto& w : woken) w.Wake();
  }

  asio::awaitable<Result<std::shared_ptr<const Certified>>> Wait() {
    Wakeup turn(co_await asio::this_coro::executor);
    {
      std::lock_guard lock(mu);
      if (done) co_return result;
      waiters.push_back(turn.Waker());
    }
    co_await turn.Wait();
    std::lock_guard lock(mu);
    if (!done) co_return Error("acme/autocert: the handshake stopped waiting for its certificate");
    co_return result;
  }
};

Result<std::shared_ptr<const Certified>> Certified::FromPEM(std::string_view keyPEM,
                                                            std::string_view chainPEM) {
  auto key = Key::FromPEM(keyPEM);
  if (!key) return key.error();
  auto info = InspectChain(chainPEM, *key);
  if (!info) return info.error();
  std::shared_ptr<Certified> c(new Certified(std::move(*key)));
  c->notAfter_ = system_clock::from_time_t(info->notAfter);
  c->names_ = info->dnsNames;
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
  ERR_clear_error();
  if (!c->leaf_) return Error("no certificate in the chain");
  return std::shared_ptr<const Certified>(std::move(c));
}

Certified::~Certified() {
  if (leaf_) X509_free(leaf_);
  if (chain_) sk_X509_pop_free(chain_, X509_free);
}

bool Certified::UseOn(SSL* ssl) const {
  return SSL_use_cert_and_key(ssl, leaf_, key_.get(), chain_, 1) == 1;
}

system_clock::time_point RenewalTime(system_clock::time_point notAfter,
                                     std::chrono::hours renewBefore,
                                     std::chrono::milliseconds jitter) {
  return notAfter - renewBefore - jitter;
}

Result<std::string> NormalizeServerName(std::string_view serverName) {
  if (serverName.empty()) return AcmeError("missing server name");
  std::string_view name = serverName;
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.find('.') == std::string_view::npos) {
    return AcmeError("server name component count invalid");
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
  if (allowed_.empty() || host != allowed_) {
    return AcmeError("host \"" + std::string(host) + "\" not configured in the host policy");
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
    LogPrint("acme/autocert: challenge entry unreadable: " + cached.error().Message());
    return std::nullopt;
  }
  if (*cached) return **cached;
  return std::nullopt;
}

std::shared_ptr<const Certified> Manager::fromCache(const std::string& name, KeyType type) {
  std::string key = cacheKey(name, type);
  auto data = cache_.Get(key);
  if (!data) {
    LogPrint("acme/autocert: cache entry " + key + " unreadable: " + data.error().Message());
    return nullptr;
  }
  if (!*data) return nullptr;
  std::string_view text = **data;
  size_t at = text.find(kBeginCert);
  auto cert = at == std::string_view::npos
                  ? Result<std::shared_ptr<const Certified>>(Error("no certificate in the entry"))
                  : Certified::FromPEM(text.substr(0, at), text.substr(at));
  if (!cert) {
    LogPrint("acme/autocert: ignoring cache entry " + key + ": " + cert.error().Message());
    return nullptr;
  }
  const auto& names = (*cert)->names_;
  bool covers = std::find(names.begin(), names.end(), name) != names.end();
  if (!covers || (*cert)->Type() != type || opt_.now() >= (*cert)->NotAfter()) {
    if (!covers || (*cert)->Type() != type) {
      LogPrint("acme/autocert: ignoring cache entry " + key + ": it is for another name or key");
    }
    return nullptr;
  }
  return *cert;
}

void Manager::serve(const std::string& name, KeyType type, std::shared_ptr<const Certified> cert) {
  bool startRenewal = false;
  {
    std::lock_guard lock(mu_);
    Slot slot{name, type};
    certs_[slot] = std::move(cert);
    failedAt_.erase(slot);
    startRenewal = !renewing_[slot];
    renewing_[slot] = true;
  }
  if (startRenewal) {
    asio::co_spawn(background_, renewLoop(name, type), asio::detached);
  }
}

asio::awaitable<Result<std::shared_ptr<const Certified>>> Manager::GetCertificate(
    const ClientHello& hello) {
  auto name = NormalizeServerName(hello.serverName.value_or(""));
  if (!name) co_return name.error();
  KeyType type = ChooseKeyType(hello);
  Slot slot{*name, type};
  {
    std::lock_guard lock(mu_);
    if (auto it = certs_.find(slot); it != certs_.end()) co_return it->second;
  }
  if (auto cached = fromCache(*name, type)) {
    serve(*name, type, cached);
    co_return cached;
  }
  if (auto err = CheckHost(*name)) co_return *err;

  std::shared_ptr<Pending> pending;
  bool start = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = failedAt_.find(slot);
        it != failedAt_.end() &&
        std::chrono::steady_clock::now() < it->second + opt_.failureMemory) {
      co_return AcmeError("no certificate for " + *name + ": the last attempt failed recently");
    }
    auto& p = pending_[slot];
    if (!p) {
      p = std::make_shared<Pending>();
      start = true;
    }
    pending = p;
  }
  if (start) {
    auto self = shared_from_this();
    asio::co_spawn(
        background_,
        [self, pending, slot]() -> asio::awaitable<void> {
          auto r = co_await self->issue(slot.first, slot.second, self->opt_.handshakeWait);
          if (self->opt_.onOutcome) self->opt_.onOutcome("issue", r.ok());
          {
            std::lock_guard lock(self->mu_);
            self->pending_.erase(slot);
            if (!r) self->failedAt_[slot] = std::chrono::steady_clock::now();
          }
          if (r) self->serve(slot.first, slot.second, *r);
          pending->Finish(std::move(r));
        },
        asio::detached);
  }
  co_return co_await pending->Wait();
}

std::vector<Manager::Served> Manager::ServedCertificates() const {
  std::lock_guard lock(mu_);
  std::vector<Served> served;
  for (const auto& [slot, cert] : certs_) {
    if (cert) served.push_back({slot.first, slot.second, cert->NotAfter()});
  }
  return served;
}

asio::awaitable<Result<Key>> Manager::accountKey() {
  if (account_) co_return *account_;
  auto data = cache_.Get(kAccountKeyEntry);
  if (data && *data) {
    auto key = Key::FromPEM(**data);
    if (key && key->Type() == KeyType::ECDSA) {
      account_ = *key;
      co_return *key;
    }
    LogPrint("acme/autocert: ignoring damaged account key in the cache; making a new one");
  }
  auto key = Key::Generate(KeyType::ECDSA);
  if (!key) co_return key.error();
  if (auto err = cache_.Put(kAccountKeyEntry, key->PEM())) co_return *err;
  account_ = *key;
  co_return *key;
}

asio::awaitable<void> Manager::sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(background_, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

std::chrono::milliseconds Manager::randomUpTo(std::chrono::milliseconds max) {
  if (max.count() <= 0) return std::chrono::milliseconds(0);
  std::uniform_int_distribution<std::int64_t> d(0, max.count());
  return std::chrono::milliseconds(d(random_));
}

asio::awaitable<Result<std::shared_ptr<const Certified>>> Manager::issue(
    std::string name, KeyType type, std::chrono::minutes limit) {
  auto account = co_await accountKey();
  if (!account) co_return account.error();
  auto transport = opt_.transport
                       ? opt_.transport(background_)
                       : NewHttpsTransport(background_, opt_.caFile, std::chrono::seconds(30));
  if (!transport) co_return transport.error();
  auto self = shared_from_this();
  Client client(**transport, opt_.directoryURL, *account,
                [self](std::chrono::milliseconds d) { return self->sleep(d); });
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
      co_await client.Obtain(name, *certKey, board, std::chrono::steady_clock::now() + limit);
  if (!client.AccountURL().empty()) accountURL_ = client.AccountURL();
  if (!chain) co_return chain.error();
  auto cert = Certified::FromPEM(certKey->PEM(), *chain);
  if (!cert) co_return AcmeError("the issued chain is unusable: " + cert.error().Message());
  if (auto err = cache_.Put(cacheKey(name, type), certKey->PEM() + *chain)) {
    LogPrint("acme/autocert: cannot cache the certificate of " + name + ": " + err->Message());
  }
  co_return *cert;
}

asio::awaitable<void> Manager::renewLoop(std::string name, KeyType type) {
  // The loop lives as long as the process; it must keep its manager alive with it.
  auto self = shared_from_this();
  Slot slot{name, type};
  for (;;) {
    std::shared_ptr<const Certified> cert;
    {
      std::lock_guard lock(mu_);
      cert = certs_[slot];
    }
    auto due = RenewalTime(cert->NotAfter(), opt_.renewBefore, randomUpTo(opt_.renewJitter));
    for (;;) {
      for (auto now = opt_.now(); now < due; now = opt_.now()) {
        co_await sleep(std::min<std::chrono::milliseconds>(
            std::chrono::duration_cast<std::chrono::milliseconds>(due - now), opt_.clockPoll));
      }
      auto renewed = co_await issue(name, type, opt_.attemptLimit);
      if (opt_.onOutcome) opt_.onOutcome("renew", renewed.ok());
      if (renewed) {
        serve(name, type, *renewed);
        break;
      }
      LogPrint("acme/autocert: renewing the certificate of " + name +
               " failed: " + renewed.error().Message());
      due = opt_.now() + opt_.retryMin + randomUpTo(opt_.retryMax - opt_.retryMin);
    }
  }
}

}  // namespace vyn::acme
