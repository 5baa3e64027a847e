#include "acme/manager.hpp"
#include "acme/openssl_ptr.hpp"
#include "unit/acme/base64url.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace vyn::acme {
namespace {

using testing::FromBase64URL;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::system_clock;
using CertPtr = std::shared_ptr<const Certified>;

const std::string kBase = "https://acme.test";
const std::string kAccountURL = kBase + "/acct/1";
const std::string kName = "example.com";
constexpr std::chrono::seconds kDay = 24h;

std::time_t toTime(system_clock::time_point t) { return system_clock::to_time_t(t); }

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

// The DER of the leaf a connection would be given: tells certificates apart, not objects.
std::string leafDER(const Certified& cert) {
  Owned<SSL_CTX, SSL_CTX_free> ctx(SSL_CTX_new(TLS_server_method()));
  Owned<SSL, SSL_free> ssl(SSL_new(ctx.get()));
  if (!cert.UseOn(ssl.get())) return {};
  X509* leaf = SSL_get_certificate(ssl.get());
  int size = i2d_X509(leaf, nullptr);
  if (size <= 0) return {};
  std::string der(static_cast<size_t>(size), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(leaf, &p);
  return der;
}

// A throwaway certificate authority for the chains the fake hands out and the tests plant.
class TestCA {
 public:
  TestCA() : key_(*Key::Generate(KeyType::ECDSA)), stranger_(*Key::Generate(KeyType::ECDSA)) {
    cert_ = make(key_.get(), "Fake ACME CA", std::nullopt, std::time(nullptr) - 3600,
                 std::time(nullptr) + 3650 * 86400, key_.get());
  }

  // PEM: the leaf for subjectKey, then this authority. A leaf signed by a stranger does not
  // chain to it.
  std::string Chain(EVP_PKEY* subjectKey, const std::string& name, std::time_t notBefore,
                    std::time_t notAfter, bool strangerSigns = false) {
    X509Ptr leaf = make(subjectKey, name, name, notBefore, notAfter,
                        strangerSigns ? stranger_.get() : key_.get());
    return pem(leaf.get()) + pem(cert_.get());
  }

  // How renewal information names the leaf with this serial number (serials stay below 128,
  // one content octet).
  std::string CertID(long serial) const {
    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(cert_.get());
    std::string keyID(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ski)),
                      static_cast<size_t>(ASN1_STRING_length(ski)));
    return Base64URL(keyID) + "." + Base64URL(std::string(1, static_cast<char>(serial)));
  }
  long LastSerial() const { return serial_; }

 private:
  X509Ptr make(EVP_PKEY* subjectKey, const std::string& cn, std::optional<std::string> dns,
               std::time_t notBefore, std::time_t notAfter, EVP_PKEY* signer) {
    X509Ptr x(X509_new());
    X509_set_version(x.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), ++serial_);
    NamePtr subject(X509_NAME_new());
    X509_NAME_add_entry_by_NID(subject.get(), NID_commonName, MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_subject_name(x.get(), subject.get());
    X509_set_issuer_name(x.get(), cert_ ? X509_get_subject_name(cert_.get()) : subject.get());
    ASN1_TIME_set(X509_getm_notBefore(x.get()), notBefore);
    ASN1_TIME_set(X509_getm_notAfter(x.get()), notAfter);
    X509_set_pubkey(x.get(), subjectKey);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, cert_ ? cert_.get() : x.get(), x.get(), nullptr, nullptr, 0);
    auto add = [&](int nid, const std::string& value) {
      ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
      X509_add_ext(x.get(), ext.get(), -1);
    };
    if (dns) {
      add(NID_subject_alt_name, "DNS:" + *dns);
      add(NID_authority_key_identifier, "keyid:always");
    } else {
      add(NID_basic_constraints, "critical,CA:TRUE");
      add(NID_subject_key_identifier, "hash");
    }
    X509_sign(x.get(), signer, EVP_sha256());
    return x;
  }
  static std::string pem(X509* x) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), x);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
  }

  Key key_, stranger_;
  X509Ptr cert_;
  std::atomic<long> serial_{0};
};

// A tiny in-memory authority: one account, one name per order, authorizations that are valid
// at once or wait for an http-01 challenge, certificates made on the fly from the CSR.
// Protocol slips of the client (a nonce never handed out or used twice, a wrong url or key id) are
// collected instead of answered, so that a test can insist there were none.
class FakeAcme {
 public:
  struct Knobs {
    int newOrderStatus = 201;  // anything else refuses new orders
    bool httpChallenge = false;
    bool badNonceOnce = false;
    std::time_t notBefore = 0, notAfter = 0;
    std::chrono::milliseconds delay{0};  // before each answer
    // Misbehaviour: a chain for another name, for a key other than the CSR's, or signed by a
    // stranger; an order that stays "processing" for that many polls; a Retry-After on every
    // poll.
    std::string issuedName;
    bool foreignKey = false, strangerSigns = false;
    long processingPolls = 0;
    std::string retryAfter;
    // Offered in the directory when set: the renewal window of every certificate.
    std::optional<std::pair<std::string, std::string>> renewalWindow;
  };
  struct Counts {
    int requests = 0, newOrders = 0, certificates = 0, polls = 0, renewalInfos = 0;
    bool badNonceRetried = false;
    std::string lastOrderName;
  };

  void Set(const std::function<void(Knobs&)>& f) {
    std::lock_guard lock(mu_);
    f(knobs_);
  }
  Counts Count() const {
    std::lock_guard lock(mu_);
    return counts_;
  }
  std::vector<std::string> Violations() const {
    std::lock_guard lock(mu_);
    return violations_;
  }
  std::chrono::milliseconds Delay() const {
    std::lock_guard lock(mu_);
    return knobs_.delay;
  }
  TestCA& CA() { return ca_; }

  // Runs on the manager's background loop while the client waits for the challenge's answer.
  std::function<void()> onChallenge;

  HttpReply Handle(const std::string& method, const std::string& url, const std::string& body,
                   const std::string& contentType) {
    std::lock_guard lock(mu_);
    ++counts_.requests;
    if (method == "GET" && url == kBase + "/dir") {
      std::string renewalInfo =
          knobs_.renewalWindow ? R"(,"renewalInfo":")" + kBase + R"(/renewal-info")" : "";
      return json(200, R"({"newNonce":")" + kBase + R"(/nonce","newAccount":")" + kBase +
                           R"(/account","newOrder":")" + kBase + R"(/order")" + renewalInfo + "}");
    }
    if (method == "GET" && knobs_.renewalWindow && url.starts_with(kBase + "/renewal-info/")) {
      ++counts_.renewalInfos;
      std::string id = url.substr(kBase.size() + 14);
      if (id != ca_.CertID(ca_.LastSerial())) return slip("renewal information of " + id);
      return json(200, R"({"suggestedWindow":{"start":")" + knobs_.renewalWindow->first +
                           R"(","end":")" + knobs_.renewalWindow->second + R"("}})");
    }
    if (method == "HEAD" && url == kBase + "/nonce") {
      HttpReply r{200, {}, ""};
      r.headers["replay-nonce"] = freshNonce();
      return r;
    }
    if (method != "POST") return slip(method + " " + url);
    HttpReply r = post(url, body, contentType);
    r.headers["replay-nonce"] = freshNonce();
    return r;
  }

 private:
  struct Order {
    std::string name;
    bool authorized = false;
    std::string chain;
    long processing = 0;  // polls that still find the finalized order processing
  };

  static HttpReply json(int status, std::string body) {
    HttpReply r{status, {}, std::move(body)};
    r.headers["content-type"] = "application/json";
    return r;
  }
  static HttpReply problem(int status, const std::string& type, const std::string& detail) {
    return json(status, R"({"type":"urn:ietf:params:acme:error:)" + type + R"(","detail":")" +
                            detail + R"("})");
  }
  HttpReply slip(const std::string& what) {
    violations_.push_back(what);
    return problem(400, "malformed", "the fake did not expect this");
  }
  std::string freshNonce() {
    std::string n = "nonce" + std::to_string(++nonceCounter_);
    nonces_.insert(n);
    return n;
  }
  static int idAfter(const std::string& url, const std::string& prefix) {
    if (!url.starts_with(kBase + prefix)) return 0;
    return std::atoi(url.c_str() + kBase.size() + prefix.size());
  }

  HttpReply post(const std::string& url, const std::string& body, const std::string& contentType) {
    if (contentType != "application/jose+json") return slip("content type " + contentType);
    auto outer = ReadFields(body);
    if (!outer) return slip("JWS " + body);
    auto protectedJSON = FromBase64URL(outer->Get("protected"));
    auto payload = FromBase64URL(outer->Get("payload"));
    if (!protectedJSON || !payload) return slip("JWS encoding " + body);
    auto header = ReadFields(*protectedJSON);
    if (!header) return slip("JWS header " + *protectedJSON);
    if (header->Get("url") != url) return slip("url " + header->Get("url") + " sent to " + url);
    std::string nonce = header->Get("nonce");
    if (nonces_.erase(nonce) == 0) return slip("nonce " + nonce + " unknown or used again");
    if (badNonceGiven_ && nonce == *badNonceGiven_) counts_.badNonceRetried = true;
    if (knobs_.badNonceOnce && !badNonceGiven_) {
      badNonceGiven_ = "nonce" + std::to_string(nonceCounter_ + 1);  // the one Handle adds
      return problem(400, "badNonce", "try again");
    }
    bool hasJWK = !header->Objects("jwk").empty();

    if (url == kBase + "/account") {
      if (!hasJWK || !header->Get("kid").empty()) return slip("new account without its key");
      HttpReply r = json(201, R"({"status":"valid"})");
      r.headers["location"] = kAccountURL;
      return r;
    }
    if (hasJWK || header->Get("kid") != kAccountURL) return slip("key id at " + url);

    if (url == kBase + "/order") {
      ++counts_.newOrders;
      if (knobs_.newOrderStatus != 201) {
        return problem(knobs_.newOrderStatus, "unauthorized", "no orders today");
      }
      auto request = ReadFields(*payload);
      if (!request || request->Objects("identifiers").size() != 1) return slip("order " + *payload);
      int id = static_cast<int>(orders_.size()) + 1;
      Order& o = orders_[id];
      o.name = request->Objects("identifiers")[0].Get("value");
      o.authorized = !knobs_.httpChallenge;
      counts_.lastOrderName = o.name;
      std::string n = std::to_string(id);
      HttpReply r = json(201, R"({"status":"pending","authorizations":[")" + kBase + "/authz/" + n +
                                  R"("],"finalize":")" + kBase + "/finalize/" + n + R"("})");
      r.headers["location"] = kBase + "/order/" + n;
      return r;
    }
    if (int id = idAfter(url, "/authz/"); orders_.count(id)) {
      if (!payload->empty()) return slip("authorization with a payload");
      if (orders_[id].authorized) return json(200, R"({"status":"valid"})");
      return json(200, R"({"status":"pending","challenges":[{"type":"dns-01","url":")" + kBase +
                           R"(/other","token":"dns"},{"type":"http-01","url":")" + kBase +
                           "/chall/" + std::to_string(id) + R"(","token":"tok"}]})");
    }
    if (int id = idAfter(url, "/chall/"); orders_.count(id)) {
      if (*payload != "{}") return slip("challenge payload " + *payload);
      orders_[id].authorized = true;
      return json(200, R"({"type":"http-01","status":"processing","token":"tok"})");
    }
    if (int id = idAfter(url, "/order/"); orders_.count(id)) {
      Order& o = orders_[id];
      std::string n = std::to_string(id);
      ++counts_.polls;
      HttpReply r =
          !o.authorized ? json(200, R"({"status":"pending"})")
          : o.chain.empty()
              ? json(200, R"({"status":"ready","finalize":")" + kBase + "/finalize/" + n + R"("})")
          : o.processing-- > 0
              ? json(200, R"({"status":"processing"})")
              : json(200, R"({"status":"valid","certificate":")" + kBase + "/cert/" + n + R"("})");
      if (!knobs_.retryAfter.empty()) r.headers["retry-after"] = knobs_.retryAfter;
      return r;
    }
    if (int id = idAfter(url, "/finalize/"); orders_.count(id)) {
      Order& o = orders_[id];
      if (!o.authorized) return problem(403, "orderNotReady", "not authorized");
      auto request = ReadFields(*payload);
      auto der = request ? FromBase64URL(request->Get("csr")) : std::nullopt;
      if (!der) return slip("finalize " + *payload);
      const auto* p = reinterpret_cast<const unsigned char*>(der->data());
      ReqPtr csr(d2i_X509_REQ(nullptr, &p, static_cast<long>(der->size())));
      EVP_PKEY* key = csr ? X509_REQ_get0_pubkey(csr.get()) : nullptr;
      if (!key || X509_REQ_verify(csr.get(), key) != 1) {
        ERR_clear_error();
        return slip("CSR not signed by its key");
      }
      Key foreign = *Key::Generate(KeyType::ECDSA);
      o.chain = ca_.Chain(knobs_.foreignKey ? foreign.get() : key,
                          knobs_.issuedName.empty() ? o.name : knobs_.issuedName, knobs_.notBefore,
                          knobs_.notAfter, knobs_.strangerSigns);
      o.processing = knobs_.processingPolls;
      ++counts_.certificates;
      return json(200, R"({"status":"valid"})");
    }
    if (int id = idAfter(url, "/cert/"); orders_.count(id) && !orders_[id].chain.empty()) {
      if (!payload->empty()) return slip("certificate download with a payload");
      HttpReply r{200, {}, orders_[id].chain};
      r.headers["content-type"] = "application/pem-certificate-chain";
      return r;
    }
    return slip("POST " + url);
  }

  mutable std::mutex mu_;
  Knobs knobs_;
  Counts counts_;
  std::vector<std::string> violations_;
  std::set<std::string> nonces_;
  long nonceCounter_ = 0;
  std::optional<std::string> badNonceGiven_;
  std::map<int, Order> orders_;
  TestCA ca_;
};

class FakeTransport : public Transport {
 public:
  explicit FakeTransport(FakeAcme& acme) : acme_(acme) {}

  asio::awaitable<Result<HttpReply>> Send(std::string method, std::string url, std::string body,
                                          std::string contentType, std::size_t limit) override {
    if (auto d = acme_.Delay(); d.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, d);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    HttpReply reply = acme_.Handle(method, url, body, contentType);
    if (url.find("/chall/") != std::string::npos && acme_.onChallenge) acme_.onChallenge();
    if (reply.body.size() > limit) co_return Error("answer too long", ErrorKind::TooLarge);
    co_return reply;
  }

 private:
  FakeAcme& acme_;
};

ClientHello hello(std::optional<std::string> serverName, KeyType type = KeyType::ECDSA) {
  ClientHello h;
  h.serverName = std::move(serverName);
  if (type == KeyType::ECDSA) {
    h.cipherSuites = {0x1301};  // TLS_AES_128_GCM_SHA256
  } else {
    h.cipherSuites = {0xc02f};  // ECDHE-RSA-AES128-GCM-SHA256
    h.hasSignatureAlgorithms = true;
    h.signatureSchemes = {0x0401};  // rsa_pkcs1_sha256
  }
  return h;
}

void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

template <class Condition>
bool eventually(Condition cond, std::chrono::milliseconds limit = 10s,
                std::chrono::milliseconds step = 2ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

// The test's calendar, in whole seconds, counting how often the manager reads it.
class TestTime final : public TimeSource {
 public:
  TimePoint Now() const override { return TimePoint(std::chrono::seconds(seconds.load())); }
  TimePoint PreciseNow() const override { return Now(); }
  WallTime WallNow() const override {
    ++reads;
    return WallTime(std::chrono::seconds(seconds.load()));
  }

  std::atomic<std::int64_t> seconds{0};
  mutable std::atomic<int> reads{0};
};

// The manager runs on a background loop of its own; handshakes call it from other loops, as
// connections do. The wall clock is the test's.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vyn-manager-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    cacheDir_ = root_ / "cache";
    fs::create_directory(cacheDir_);  // made by the configuration in the agent
    t0_ = system_clock::from_time_t(std::time(nullptr));
    setClock(t0_);
    acme_.Set([this](FakeAcme::Knobs& k) {
      k.notBefore = toTime(t0_ - 1h);
      k.notAfter = toTime(t0_ + 90 * kDay);
    });
    thread_ = std::thread([this] { bg_.run(); });
  }

  void TearDown() override {
    work_.reset();
    bg_.stop();
    if (thread_.joinable()) thread_.join();
    EXPECT_EQ(acme_.Violations(), std::vector<std::string>{});
    fs::remove_all(root_);
  }

  // Whether the renewal loops have looked at the clock again since now: a read after the last
  // change of the clock, and after any failure's choice of its next attempt.
  bool settle() {
    int reads = time_->reads;
    return eventually([&] { return time_->reads >= reads + 3; });
  }

  void setClock(system_clock::time_point t) {
    time_->seconds = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  }

  ManagerOptions options(const fs::path& cacheDir = {}) {
    ManagerOptions o;
    o.domain = kName;
    o.cacheDir = (cacheDir.empty() ? cacheDir_ : cacheDir).string();
    o.directoryURL = kBase + "/dir";
    o.renewJitter = 0min;
    o.clockPoll = 5ms;
    o.time = time_;
    o.transport = [this](asio::any_io_executor) -> Result<std::unique_ptr<Transport>> {
      return std::unique_ptr<Transport>(std::make_unique<FakeTransport>(acme_));
    };
    return o;
  }

  // Kept until the background loop has stopped: the loop's renewals refer to their manager.
  std::shared_ptr<Manager> start(ManagerOptions o) {
    auto m = std::make_shared<Manager>(std::move(o), bg_.get_executor());
    managers_.push_back(m);
    return m;
  }

  // GetCertificate from a loop of its own on this thread.
  static Result<CertPtr> fetch(Manager& m, ClientHello h) {
    asio::io_context loop;
    std::optional<Result<CertPtr>> out;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
          async::Wakeup giveUp(loop.get_executor());
          out.emplace(co_await m.GetCertificate(h, giveUp));
        },
        rethrow);
    loop.run_for(20s);
    if (!out) return Error("test: no answer in time");
    return std::move(*out);
  }

  FakeAcme acme_;
  std::shared_ptr<TestTime> time_ = std::make_shared<TestTime>();
  system_clock::time_point t0_;
  fs::path root_, cacheDir_;
  asio::io_context bg_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      bg_.get_executor()};
  std::thread thread_;
  std::vector<std::shared_ptr<Manager>> managers_;
};

TEST_F(ManagerTest, ObtainsOnceThenServesFromMemoryAndFromTheCache) {
  auto m = start(options());
  auto first = fetch(*m, hello(kName));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ((*first)->Type(), KeyType::ECDSA);
  EXPECT_EQ((*first)->NotAfter(), t0_ + 90 * kDay);
  EXPECT_EQ(acme_.Count().newOrders, 1);
  EXPECT_EQ(acme_.Count().lastOrderName, kName);

  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(cacheDir_)) {
    entries.push_back(e.path().filename().string());
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
  }
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"acme_account+key", kName}));
  auto account = Key::FromPEM(readFile(cacheDir_ / "acme_account+key"));
  ASSERT_TRUE(account) << account.error().Message();
  EXPECT_EQ(account->Type(), KeyType::ECDSA);

  auto again = fetch(*m, hello(kName));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->get(), first->get());

  auto restarted = start(options());
  auto cached = fetch(*restarted, hello(kName));
  ASSERT_TRUE(cached) << cached.error().Message();
  EXPECT_EQ(leafDER(**cached), leafDER(**first));
  EXPECT_EQ(acme_.Count().newOrders, 1);
}

TEST_F(ManagerTest, HttpChallengeIsAnsweredOnlyWhileInProgress) {
  acme_.Set([](FakeAcme::Knobs& k) { k.httpChallenge = true; });
  auto m = start(options());
  std::optional<std::string> during, duringCached;
  acme_.onChallenge = [&, m = m.get()] {
    during = m->KeyAuthorization("tok");
    auto entry = DirCache(cacheDir_.string()).Get("tok+http-01");
    if (entry && *entry) duringCached = **entry;
  };
  auto cert = fetch(*m, hello(kName));
  ASSERT_TRUE(cert) << cert.error().Message();

  auto account = Key::FromPEM(readFile(cacheDir_ / "acme_account+key"));
  ASSERT_TRUE(account);
  auto thumbprint = Thumbprint(*account);
  ASSERT_TRUE(thumbprint);
  EXPECT_EQ(during, "tok." + *thumbprint);
  EXPECT_EQ(duringCached, during);
  EXPECT_EQ(m->KeyAuthorization("tok"), std::nullopt);
  EXPECT_FALSE(fs::exists(cacheDir_ / "tok+http-01"));
}

// The token comes from a request's path on port 80: one that no ACME token could be is never
// looked up, and an entry that is no regular file (a FIFO would hold the reader for good) is
// treated as absent.
TEST_F(ManagerTest, ChallengeLookupsTakeTokensAndRegularFilesOnly) {
  auto m = start(options());
  std::ofstream(cacheDir_ / "a_b+http-01") << "a_b.thumb";
  std::ofstream(cacheDir_ / "a.b+http-01") << "dotted";
  ASSERT_EQ(::mkfifo((cacheDir_ / "fifo+http-01").c_str(), 0600), 0);
  EXPECT_EQ(m->KeyAuthorization("a_b"), "a_b.thumb");
  for (const std::string& token :
       std::vector<std::string>{"", "a.b", "a/b", "../a", std::string(129, 'a'), "fifo"}) {
    EXPECT_EQ(m->KeyAuthorization(token), std::nullopt) << token;
  }
}

TEST_F(ManagerTest, BadNonceIsRetriedWithTheFreshNonce) {
  acme_.Set([](FakeAcme::Knobs& k) { k.badNonceOnce = true; });
  auto m = start(options());
  auto cert = fetch(*m, hello(kName));
  ASSERT_TRUE(cert) << cert.error().Message();
  EXPECT_TRUE(acme_.Count().badNonceRetried);
  EXPECT_EQ(acme_.Count().certificates, 1);
}

TEST_F(ManagerTest, RSAOnlyClientsGetACertificateOfTheirOwn) {
  ASSERT_EQ(ChooseKeyType(hello(kName, KeyType::RSA)), KeyType::RSA);
  ASSERT_EQ(ChooseKeyType(hello(kName, KeyType::ECDSA)), KeyType::ECDSA);
  auto m = start(options());
  auto ec = fetch(*m, hello(kName, KeyType::ECDSA));
  ASSERT_TRUE(ec) << ec.error().Message();
  auto rsa = fetch(*m, hello(kName, KeyType::RSA));
  ASSERT_TRUE(rsa) << rsa.error().Message();
  EXPECT_EQ((*ec)->Type(), KeyType::ECDSA);
  EXPECT_EQ((*rsa)->Type(), KeyType::RSA);
  EXPECT_EQ(acme_.Count().newOrders, 2);
  EXPECT_TRUE(fs::exists(cacheDir_ / kName));
  EXPECT_TRUE(fs::exists(cacheDir_ / (kName + "+rsa")));

  auto restarted = start(options());
  auto cachedRSA = fetch(*restarted, hello(kName, KeyType::RSA));
  ASSERT_TRUE(cachedRSA) << cachedRSA.error().Message();
  EXPECT_EQ(leafDER(**cachedRSA), leafDER(**rsa));
  EXPECT_EQ(acme_.Count().newOrders, 2);
}

TEST_F(ManagerTest, RefusedNamesNeverReachTheAuthority) {
  // Names of other hosts and dotless names are what scanners send: Unserved, which a public
  // port's log leaves out. A hello without a name is worth a line.
  struct Row {
    std::optional<std::string> serverName;
    std::string error;
    ErrorKind kind = ErrorKind::Unserved;
  };
  const Row rows[] = {
      {std::nullopt, "acme/autocert: missing server name", ErrorKind::Internal},
      {"", "acme/autocert: missing server name", ErrorKind::Internal},
      {"localhost", "acme/autocert: server name component count invalid"},
      {"localhost.", "acme/autocert: server name component count invalid"},
      {"other.example", "acme/autocert: host \"other.example\" not configured in the host policy"},
      {"www.example.com",
       "acme/autocert: host \"www.example.com\" not configured in the host policy"},
  };
  auto m = start(options());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.serverName.value_or("(none)"));
    auto cert = fetch(*m, hello(row.serverName));
    ASSERT_FALSE(cert);
    EXPECT_EQ(cert.error().Message(), row.error);
    EXPECT_EQ(cert.error().Kind(), row.kind);
  }
  EXPECT_EQ(acme_.Count().requests, 0);
}

TEST_F(ManagerTest, InternationalNamesAreOrderedInTheirASCIIForm) {
  auto o = options();
  o.domain = "Bücher.Example.";
  auto m = start(std::move(o));
  EXPECT_EQ(m->AllowedName(), "xn--bcher-kva.example");
  auto cert = fetch(*m, hello("BÜCHER.example"));
  ASSERT_TRUE(cert) << cert.error().Message();
  EXPECT_EQ(acme_.Count().lastOrderName, "xn--bcher-kva.example");
  EXPECT_TRUE(fs::exists(cacheDir_ / "xn--bcher-kva.example"));
}

TEST(NormalizeServerName, LowerCasesConvertsAndDropsTheTrailingDot) {
  struct Row {
    std::string in, out;
  };
  const Row rows[] = {
      {"BÜCHER.example", "xn--bcher-kva.example"},
      {"bücher.example.", "xn--bcher-kva.example"},
      {"Example.COM.", "example.com"},
      {"www.example.com", "www.example.com"},
      {"xn--bcher-kva.example", "xn--bcher-kva.example"},
  };
  for (const auto& row : rows) {
    auto got = NormalizeServerName(row.in);
    ASSERT_TRUE(got) << row.in << ": " << got.error().Message();
    EXPECT_EQ(*got, row.out) << row.in;
  }
}

TEST_F(ManagerTest, ConcurrentHandshakesShareOneIssuance) {
  // Slow answers keep the issuance open while every handshake arrives.
  acme_.Set([](FakeAcme::Knobs& k) { k.delay = 2ms; });
  auto m = start(options());
  constexpr int kCalls = 20;
  std::vector<std::optional<Result<CertPtr>>> results(kCalls);
  asio::io_context loops[2];
  for (int i = 0; i < kCalls; ++i) {
    asio::co_spawn(
        loops[i % 2],
        [&, i]() -> asio::awaitable<void> {
          async::Wakeup giveUp(co_await asio::this_coro::executor);
          results[i].emplace(co_await m->GetCertificate(hello(kName), giveUp));
        },
        rethrow);
  }
  std::thread other([&] { loops[1].run_for(20s); });
  loops[0].run_for(20s);
  other.join();

  EXPECT_EQ(acme_.Count().newOrders, 1);
  std::string der;
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(results[i]) << "call " << i << " unanswered";
    ASSERT_TRUE(*results[i]) << results[i]->error().Message();
    if (der.empty()) der = leafDER(***results[i]);
    EXPECT_EQ(leafDER(***results[i]), der) << "call " << i;
  }
}

// A failed order is not repeated at every handshake: the next waits a minute, then two, ...,
// and a restart remembers that.
TEST_F(ManagerTest, FailedOrdersBackOffAcrossRestarts) {
  acme_.Set([](FakeAcme::Knobs& k) { k.newOrderStatus = 403; });
  std::vector<std::string> outcomes;
  std::mutex outcomesMu;
  auto o = options();
  o.onOutcome = [&](std::string_view kind, OrderOutcome outcome) {
    std::lock_guard lock(outcomesMu);
    outcomes.push_back(std::string(kind) + " " + std::string(OutcomeName(outcome)));
  };
  auto m = start(o);
  auto first = fetch(*m, hello(kName));
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().Message().find(
                "new order: 403 urn:ietf:params:acme:error:unauthorized: no orders today"),
            std::string::npos)
      << first.error().Message();
  EXPECT_TRUE(fs::exists(cacheDir_ / (kName + "+backoff")));

  int requests = acme_.Count().requests;
  for (auto* manager : {m.get(), start(o).get()}) {
    auto again = fetch(*manager, hello(kName));
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Message().starts_with(
        "acme/autocert: no certificate for example.com: the last order failed; the next is "
        "not before "))
        << again.error().Message();
  }
  EXPECT_EQ(acme_.Count().requests, requests);

  // The second failure waits twice as long as the first, jitter included.
  setClock(t0_ + 76s);
  EXPECT_FALSE(fetch(*m, hello(kName)));
  EXPECT_EQ(acme_.Count().newOrders, 2);
  setClock(t0_ + 76s + 119s);
  EXPECT_FALSE(fetch(*m, hello(kName)));
  EXPECT_EQ(acme_.Count().newOrders, 2);

  acme_.Set([](FakeAcme::Knobs& k) { k.newOrderStatus = 201; });
  setClock(t0_ + 76s + 151s);
  auto cert = fetch(*m, hello(kName));
  ASSERT_TRUE(cert) << cert.error().Message();
  EXPECT_EQ(acme_.Count().newOrders, 3);
  EXPECT_FALSE(fs::exists(cacheDir_ / (kName + "+backoff")));
  std::lock_guard lock(outcomesMu);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"issue failed", "issue failed", "issue ok"}));
}

// What an authority hands out is served to every client: a chain that fails a check is
// neither served nor cached, and counts as rejected.
TEST_F(ManagerTest, IssuedChainsAreCheckedBeforeUse) {
  struct Row {
    std::string what;
    std::function<void(FakeAcme::Knobs&)> misbehave;
    std::string reason;
  };
  const Row rows[] = {
      {"another name", [](FakeAcme::Knobs& k) { k.issuedName = "other.example"; },
       "the certificate is not for example.com"},
      {"another key", [](FakeAcme::Knobs& k) { k.foreignKey = true; },
       "the certificate is not for the key that was sent"},
      {"expired",
       [this](FakeAcme::Knobs& k) {
         k.notBefore = toTime(t0_ - 90 * kDay);
         k.notAfter = toTime(t0_ - 1s);
       },
       "the certificate is not valid now"},
      {"not yet valid",
       [this](FakeAcme::Knobs& k) {
         k.notBefore = toTime(t0_ + 1h);
         k.notAfter = toTime(t0_ + 90 * kDay);
       },
       "the certificate is not valid now"},
      {"signed by a stranger", [](FakeAcme::Knobs& k) { k.strangerSigns = true; },
       "the chain does not verify"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    acme_.Set([&](FakeAcme::Knobs& k) {
      k = FakeAcme::Knobs{};
      k.notBefore = toTime(t0_ - 1h);
      k.notAfter = toTime(t0_ + 90 * kDay);
      row.misbehave(k);
    });
    fs::path dir = root_ / ("bad" + std::to_string(++n));
    fs::create_directory(dir);
    std::vector<OrderOutcome> outcomes;
    auto o = options(dir);
    o.onOutcome = [&](std::string_view, OrderOutcome outcome) { outcomes.push_back(outcome); };
    int certificates = acme_.Count().certificates;
    auto cert = fetch(*start(o), hello(kName));
    EXPECT_EQ(acme_.Count().certificates, certificates + 1);
    ASSERT_FALSE(cert);
    EXPECT_NE(
        cert.error().Message().find("acme/autocert: the chain issued is refused: " + row.reason),
        std::string::npos)
        << cert.error().Message();
    EXPECT_FALSE(fs::exists(dir / kName));
    EXPECT_EQ(outcomes, std::vector<OrderOutcome>{OrderOutcome::Rejected});
  }
}

// Renewal comes when the smaller of 30 days and a third of the lifetime remains; a failed one is
// tried again after the backoff while the old certificate is still served; the renewed one is
// cached, and renewed once only.
TEST_F(ManagerTest, RenewsByLifetimeAndTheInjectedClock) {
  struct Row {
    std::chrono::seconds lifetime, renewAt;
  };
  int n = 0;
  for (const Row& row : {Row{6 * kDay, 4 * kDay}, Row{90 * kDay, 60 * kDay}}) {
    SCOPED_TRACE(row.lifetime.count());
    const auto begin = t0_ + (n++) * 200 * kDay;
    setClock(begin);
    acme_.Set([&](FakeAcme::Knobs& k) {
      k.notBefore = toTime(begin);
      k.notAfter = toTime(begin + row.lifetime);
    });
    fs::path dir = root_ / ("renew" + std::to_string(n));
    fs::create_directory(dir);
    auto m = start(options(dir));
    auto served = [&]() -> system_clock::time_point {
      auto c = fetch(*m, hello(kName));
      return c ? (*c)->NotAfter() : system_clock::time_point();
    };
    auto orders = [&] { return acme_.Count().newOrders; };
    const int before = orders();
    ASSERT_EQ(served(), begin + row.lifetime);

    setClock(begin + row.renewAt - 1s);
    ASSERT_TRUE(settle());
    EXPECT_EQ(orders(), before + 1);

    acme_.Set([](FakeAcme::Knobs& k) { k.newOrderStatus = 403; });
    const auto due = begin + row.renewAt + 1s;
    setClock(due);
    ASSERT_TRUE(eventually([&] { return orders() == before + 2; }));
    ASSERT_TRUE(settle());
    EXPECT_EQ(served(), begin + row.lifetime);
    setClock(due + 59s);
    ASSERT_TRUE(settle());
    EXPECT_EQ(orders(), before + 2);

    const auto renewedUntil = due + row.lifetime;
    acme_.Set([&](FakeAcme::Knobs& k) {
      k.newOrderStatus = 201;
      k.notBefore = toTime(due);
      k.notAfter = toTime(renewedUntil);
    });
    setClock(due + 76s);
    ASSERT_TRUE(eventually([&] { return served() == renewedUntil; }));
    EXPECT_EQ(orders(), before + 3);
    std::string entry = readFile(dir / kName);
    size_t chainAt = entry.find("-----BEGIN CERTIFICATE-----");
    ASSERT_NE(chainAt, std::string::npos);
    auto cached = InspectChain(entry.substr(chainAt), *Key::FromPEM(entry.substr(0, chainAt)));
    ASSERT_TRUE(cached) << cached.error().Message();
    EXPECT_EQ(cached->notAfter, toTime(renewedUntil));
    setClock(due + 2h);
    ASSERT_TRUE(settle());
    EXPECT_EQ(orders(), before + 3);
    m->Stop();
  }
}

// The authority's renewal window is followed instead of the lifetime; a certificate obtained
// here is not renewed again within the hour even when the window says "now".
TEST_F(ManagerTest, FollowsTheAuthoritysRenewalWindow) {
  auto rfc3339 = [](system_clock::time_point t) {
    std::time_t tt = system_clock::to_time_t(t);
    char text[32];
    std::tm tm{};
    gmtime_r(&tt, &tm);
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(text);
  };
  const auto windowStart = t0_ + 20 * kDay;
  acme_.Set([&](FakeAcme::Knobs& k) {
    k.renewalWindow = {rfc3339(windowStart), rfc3339(windowStart + 1h)};
  });
  auto m = start(options());
  ASSERT_TRUE(fetch(*m, hello(kName)));
  ASSERT_TRUE(eventually([&] { return acme_.Count().renewalInfos == 1; }));
  auto planned = m->ServedCertificates();
  ASSERT_EQ(planned.size(), 1u);
  EXPECT_GE(planned[0].nextRenewal, windowStart);
  EXPECT_LE(planned[0].nextRenewal, windowStart + 1h);

  setClock(windowStart - 1s);
  ASSERT_TRUE(settle());
  EXPECT_EQ(acme_.Count().newOrders, 1);
  setClock(windowStart + 1h + 1s);
  ASSERT_TRUE(eventually([&] { return acme_.Count().newOrders == 2; }));

  // The window of the new certificate has passed already.
  ASSERT_TRUE(eventually([&] {
    auto s = m->ServedCertificates();
    return s.size() == 1 && s[0].nextRenewal == windowStart + 2h + 1s;
  }));
  setClock(windowStart + 1h + 59min);
  ASSERT_TRUE(settle());
  EXPECT_EQ(acme_.Count().newOrders, 2);
  setClock(windowStart + 2h + 2s);
  ASSERT_TRUE(eventually([&] { return acme_.Count().newOrders == 3; }));
}

// A handshake waits for an issuance until it gives up or the agent stops, and only so many wait
// at once.
TEST_F(ManagerTest, HandshakesWaitBoundedAndStopEndsTheWait) {
  acme_.Set([](FakeAcme::Knobs& k) { k.delay = 60s; });
  auto m = start(options());
  asio::io_context loop;
  std::vector<std::optional<Result<CertPtr>>> results(Manager::kMaxWaiting + 1);
  std::vector<std::unique_ptr<async::Wakeup>> giveUps;
  for (auto& r : results) {
    giveUps.push_back(std::make_unique<async::Wakeup>(loop.get_executor()));
    asio::co_spawn(
        loop,
        [&, giveUp = giveUps.back().get()]() -> asio::awaitable<void> {
          r.emplace(co_await m->GetCertificate(hello(kName), *giveUp));
        },
        rethrow);
  }
  loop.run_for(200ms);
  const std::string surplus = "acme/autocert: too many handshakes waiting for a certificate";
  int refused = 0;
  for (const auto& r : results) {
    if (r) {
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error().Message(), surplus);
      ++refused;
    }
  }
  EXPECT_EQ(refused, 1);

  giveUps[0]->Waker().Wake();
  loop.run_for(100ms);
  ASSERT_TRUE(results[0]);
  EXPECT_EQ(results[0]->error().Message(),
            "acme/autocert: gave up waiting for the certificate of example.com");

  m->Stop();
  loop.run_for(1s);
  for (size_t i = 1; i < results.size(); ++i) {
    ASSERT_TRUE(results[i]) << i;
    if (results[i]->error().Message() != surplus) {
      EXPECT_EQ(results[i]->error().Message(), "acme/autocert: the agent is stopping") << i;
    }
  }
  EXPECT_FALSE(fetch(*m, hello(kName)));
  EXPECT_EQ(acme_.Count().newOrders, 0);
}

// Polling an order backs off from a second to a minute, honours a longer Retry-After, and gives
// up once the attempt's time is spent, whatever the authority asks for.
TEST_F(ManagerTest, PollingBacksOffAndEnds) {
  struct Row {
    std::string retryAfter;
    long processing;
    bool ok;
    std::vector<int> waits;  // seconds
  };
  const std::vector<int> forever = {1, 2, 4, 8, 16, 32, 60, 60, 60, 60, 60, 60, 60, 60};
  const Row rows[] = {
      {"", 3, true, {1, 2, 4}},  {"", 1'000'000, false, forever},
      {"10", 2, true, {10, 10}}, {"-5", 2, true, {1, 2}},
      {"0", 2, true, {1, 2}},    {"10000000000000000", 2, false, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.retryAfter + " " + std::to_string(row.processing));
    acme_.Set([&](FakeAcme::Knobs& k) {
      k.retryAfter = row.retryAfter;
      k.processingPolls = row.processing;
    });
    FakeTransport transport(acme_);
    std::vector<int> waits;
    Client client(
        transport, kBase + "/dir", *Key::Generate(KeyType::ECDSA),
        [&](std::chrono::milliseconds d) -> asio::awaitable<void> {
          waits.push_back(static_cast<int>(d.count() / 1000));
          time_->seconds += d.count() / 1000;
          co_return;
        },
        [this] { return system_clock::time_point(std::chrono::seconds(time_->seconds.load())); });
    auto key = *Key::Generate(KeyType::ECDSA);
    ChallengeBoard board{[](const std::string&, const std::string&) -> Status { return {}; },
                         [](const std::string&) {}};
    asio::io_context loop;
    std::optional<Result<std::string>> chain;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
          chain.emplace(co_await client.Obtain(
              kName, key, board,
              system_clock::time_point(std::chrono::seconds(time_->seconds.load())) + 10min));
        },
        rethrow);
    loop.run_for(10s);
    ASSERT_TRUE(chain);
    EXPECT_EQ(chain->ok(), row.ok);
    EXPECT_EQ(waits, row.waits);
  }
}

TEST_F(ManagerTest, DamagedCacheEntriesAreReplaced) {
  TestCA& ca = acme_.CA();
  auto ec = *Key::Generate(KeyType::ECDSA);
  auto ec2 = *Key::Generate(KeyType::ECDSA);
  auto rsa = *Key::Generate(KeyType::RSA);
  const auto nb = toTime(t0_ - 1h), na = toTime(t0_ + 90 * kDay);
  struct Row {
    std::string what, entry, data;
  };
  const Row rows[] = {
      {"garbage", kName, "not a certificate\n"},
      {"another name", kName, ec.PEM() + ca.Chain(ec.get(), "other.example", nb, na)},
      {"expired", kName,
       ec.PEM() + ca.Chain(ec.get(), kName, toTime(t0_ - 90 * kDay), toTime(t0_))},
      {"RSA in the ECDSA entry", kName, rsa.PEM() + ca.Chain(rsa.get(), kName, nb, na)},
      {"key of another certificate", kName, ec2.PEM() + ca.Chain(ec.get(), kName, nb, na)},
      {"chain without key", kName, ca.Chain(ec.get(), kName, nb, na)},
      {"garbage account key", "acme_account+key", "-----BEGIN PRIVATE KEY-----\nAAAA\n"},
      {"RSA account key", "acme_account+key", rsa.PEM()},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    fs::path dir = root_ / ("damaged" + std::to_string(++n));
    fs::create_directory(dir);
    writeFile(dir / row.entry, row.data);
    int orders = acme_.Count().newOrders;
    auto cert = fetch(*start(options(dir)), hello(kName));
    ASSERT_TRUE(cert) << cert.error().Message();
    EXPECT_EQ((*cert)->NotAfter(), t0_ + 90 * kDay);
    EXPECT_EQ(acme_.Count().newOrders, orders + 1);
    EXPECT_NE(readFile(dir / row.entry), row.data);
    auto account = Key::FromPEM(readFile(dir / "acme_account+key"));
    ASSERT_TRUE(account) << account.error().Message();
    EXPECT_EQ(account->Type(), KeyType::ECDSA);
  }
}

// Renewal runs detached on the background loop: a manager let go while that loop still runs
// must not be touched afterwards. Only a sanitized build sees the difference.
using ManagerDeathTest = ManagerTest;

TEST_F(ManagerDeathTest, DroppedManagerIsNotTouchedByItsRenewal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto m = std::make_shared<Manager>(options(), bg_.get_executor());
        if (!fetch(*m, hello(kName)).ok()) std::_Exit(2);
        m.reset();
        std::this_thread::sleep_for(50ms);
        // A report on the loop's thread ends the process before the join returns.
        work_.reset();
        bg_.stop();
        thread_.join();
        fs::remove_all(root_);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vyn::acme
