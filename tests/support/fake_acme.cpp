/*
 * Runs an ACME certificate authority inside the test process: an HTTPS server on a loopback port
 * whose issuer signs real leaf certificates for the CSRs it receives. One background thread runs
 * the accept and session coroutines. Each request read goes to Handle, which locks the state,
 * records the request and lets route pick the directory, nonce, renewal or signed-request answer;
 * an order then moves from pending to valid across several requests. Protocol slips by the client
 * are collected as violations for the test to read. Knobs, replaceable while the server runs,
 * delay, spoil or refuse answers.
 */
#include "support/fake_acme.hpp"

#include "acme/openssl_ptr.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/json/src.hpp>

#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <variant>

#include "support/agent_process.hpp"

namespace vyn::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using std::chrono::system_clock;
using namespace std::chrono_literals;

// With this token co_await yields the error code as the first tuple element instead of throwing,
// so the coroutines can test it and end quietly.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// 2 << 20 is 2097152 bytes: the padding enlarge adds, and the least size of a huge chain.
constexpr std::size_t kHuge = std::size_t{2} << 20;
constexpr int kDeepLevels = 10000;

using acme::BioPtr;
using acme::BnPtr;
using acme::ExtPtr;
using acme::NamePtr;
using acme::ReqPtr;
using CertPtr = acme::X509Ptr;
using KeyPtr = acme::PkeyPtr;

// The OpenSSL error queue belongs to the thread, so it is emptied before throwing; entries left
// there could be taken for the failure of a later, unrelated call.
[[noreturn]] void fail(const std::string& what) {
  ERR_clear_error();
  throw std::runtime_error("fake ACME: " + what);
}

KeyPtr newKey(KeyKind kind) {
  EVP_PKEY* k = kind == KeyKind::RSA ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  if (!k) fail("cannot make a key");
  return KeyPtr(k);
}

// Copies the bytes out, because data points into memory that goes away with the BIO. An empty BIO
// gives an empty string.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

std::string certPEM(X509* x) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), x);
  return bioText(bio.get());
}

std::string keyPEM(EVP_PKEY* k) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  return bioText(bio.get());
}

std::string publicKeyPEM(EVP_PKEY* k) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PUBKEY(bio.get(), k);
  return bioText(bio.get());
}

// Reads the first certificate of the text, so a whole chain yields its leaf. The BIO refers to pem
// without copying it. Unreadable text gives null and leaves no entry in the error queue.
CertPtr readCert(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  CertPtr x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  return x;
}

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Encodes without padding. The single byte 0xff first gives index 63, '_'; the two bits left over
// are shifted up by four to index 48, 'w', so the result is "_w".
std::string base64url(std::string_view bytes) {
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // At most 4 bits wait from the previous round, so 12 are in use here and the mask drops only
    // bits that were already written.
    acc = (acc << 8 | c) & 0xffff;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[acc >> bits & 63];
    }
  }
  if (bits > 0) out += kAlphabet[acc << (6 - bits) & 63];
  return out;
}

std::optional<std::string> fromBase64url(std::string_view text) {
  // Four characters carry three bytes; a single one left over has just 6 bits and cannot make a
  // byte. Padding is refused below, as '=' is not in the alphabet, while empty text decodes to an
  // empty string, which signedRequest relies on for POST-as-GET.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    std::size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    acc = (acc << 6 | static_cast<unsigned>(v)) & 0xffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  return out;
}

std::string rfc3339(SystemTime t) {
  std::time_t tt = system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A missing member and one that is not a string both come back empty, so callers need a single
// check for either.
std::string member(const json::object& o, std::string_view name) {
  auto it = o.find(name);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string())
                                                  : std::string();
}

// The overload with an error code reports bad text without throwing, so what a client sends cannot
// raise an exception here.
std::optional<json::object> parseObject(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

struct Extension {
  int nid;
  std::string value;
};

// issuer null: self-signed with subjectKey.
CertPtr makeCert(EVP_PKEY* subjectKey, const std::string& commonName,
                 const std::vector<Extension>& extensions, SystemTime notBefore,
                 SystemTime notAfter, X509* issuer, EVP_PKEY* issuerKey) {
  CertPtr x(X509_new());
  X509_set_version(x.get(), X509_VERSION_3);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the number positive and setting 0x10 keeps the first octet from
  // being zero, so the DER form always has exactly 16 octets: 0x00 becomes 0x10, 0xff becomes
  // 0x7f.
  serial[0] = static_cast<unsigned char>((serial[0] & 0x7f) | 0x10);
  BnPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x.get()));
  NamePtr subject(X509_NAME_new());
  X509_NAME_add_entry_by_NID(subject.get(), NID_commonName, MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_set_subject_name(x.get(), subject.get());
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : subject.get());
  ASN1_TIME_set(X509_getm_notBefore(x.get()), system_clock::to_time_t(notBefore));
  ASN1_TIME_set(X509_getm_notAfter(x.get()), system_clock::to_time_t(notAfter));
  X509_set_pubkey(x.get(), subjectKey);
  X509V3_CTX ctx;
  // The context lets "hash" find the subject's public key and "keyid" the issuer's key identifier.
  // The public key must therefore be set before the extensions are built, and an issuer needs a
  // subject key identifier of its own.
  X509V3_set_ctx(&ctx, issuer ? issuer : x.get(), x.get(), nullptr, nullptr, 0);
  for (const auto& e : extensions) {
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, e.nid, e.value.c_str()));
    // X509_add_ext stores a copy, so ext still frees its own object.
    if (!ext || X509_add_ext(x.get(), ext.get(), -1) != 1) fail("extension " + e.value);
  }
  // Signing comes last because the signature covers every field set above. X509_sign returns the
  // signature's size, hence the test for zero or less.
  if (X509_sign(x.get(), issuerKey ? issuerKey : subjectKey, EVP_sha256()) <= 0) {
    fail("cannot sign " + commonName);
  }
  return x;
}

}  // namespace

// What a TestCA signs with. FakeAcme calls Leaf directly, since it certifies public keys taken
// from CSRs and has no private key for them.
struct TestCA::Impl {
  KeyPtr key;
  CertPtr cert;
  std::string pem;

  // subjectAltName as OpenSSL writes it ("DNS:name", "IP:127.0.0.1").
  CertPtr Leaf(EVP_PKEY* subjectKey, const std::string& commonName, const std::string& altName,
               SystemTime notBefore, SystemTime notAfter) const {
    // An RSA key may also be used to encrypt a session key, which needs keyEncipherment; an ECDSA
    // key only signs.
    bool rsa = EVP_PKEY_is_a(subjectKey, "RSA");
    return makeCert(subjectKey, commonName,
                    {{NID_basic_constraints, "critical,CA:FALSE"},
                     {NID_key_usage, rsa ? "critical,digitalSignature,keyEncipherment"
                                         : "critical,digitalSignature"},
                     {NID_ext_key_usage, "serverAuth"},
                     {NID_subject_key_identifier, "hash"},
                     {NID_authority_key_identifier, "keyid:always"},
                     {NID_subject_alt_name, altName}},
                    notBefore, notAfter, cert.get(), key.get());
  }
};

// Null issuer arguments make the certificate self-signed. It starts a day in the past, so leaves
// backdated by minutes or an hour still fall within its validity.
TestCA::TestCA(const std::string& commonName) : impl_(std::make_unique<Impl>()) {
  impl_->key = newKey(KeyKind::ECDSA);
  auto now = system_clock::now();
  impl_->cert = makeCert(impl_->key.get(), commonName,
                         {{NID_basic_constraints, "critical,CA:TRUE"},
                          {NID_key_usage, "critical,keyCertSign,cRLSign"},
                          {NID_subject_key_identifier, "hash"}},
                         now - 24h, now + 24h * 3650, nullptr, nullptr);
  impl_->pem = certPEM(impl_->cert.get());
}

// Defined here because the unique_ptr can only destroy Impl where that type is complete.
TestCA::~TestCA() = default;

const std::string& TestCA::CertPEM() const { return impl_->pem; }

// Returns the private key, the leaf alone, and the leaf followed by the CA certificate, in the
// order a server presents a chain.
TestCA::KeyAndChain TestCA::NewLeaf(const std::string& dnsName, KeyKind kind, SystemTime notBefore,
                                    SystemTime notAfter) const {
  KeyPtr key = newKey(kind);
  CertPtr leaf = impl_->Leaf(key.get(), dnsName, "DNS:" + dnsName, notBefore, notAfter);
  std::string leafPEM = certPEM(leaf.get());
  return {keyPEM(key.get()), leafPEM, leafPEM + impl_->pem};
}

// Joins the authority key identifier and the serial number, each in base64url, with a dot: the
// form that renewalInfo checks in the request path. Text without a readable certificate, or a
// certificate without that identifier, gives an empty string.
std::string RenewalCertID(const std::string& leafPEM) {
  CertPtr x = readCert(leafPEM);
  if (!x) return "";
  const ASN1_OCTET_STRING* aki = X509_get0_authority_key_id(x.get());
  if (!aki) return "";
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the output, which is why it is freed below. The encoding
  // keeps the zero octet that DER puts before a high bit: serial 0x80 is 02 02 00 80, so its
  // octets 00 80 give "AIA".
  int n = i2d_ASN1_INTEGER(X509_get0_serialNumber(x.get()), &der);
  if (n < 2) return "";
  std::string serial(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  // Past the tag and the length (short or long form): the INTEGER's own octets.
  auto length = static_cast<unsigned char>(serial[1]);
  // A short length such as 0x10 sits in one octet, so 2 are skipped; a length octet of 0x81
  // announces one more, so 3 are.
  std::size_t skip = 2 + ((length & 0x80) ? (length & 0x7f) : 0);
  return base64url(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(aki)),
                                    static_cast<std::size_t>(ASN1_STRING_length(aki)))) +
         "." + base64url(std::string_view(serial).substr(skip));
}

// SHA-256 over the certificate's DER form, as 64 lower-case hex digits. Only the first certificate
// in the text counts, and unreadable text gives an empty string.
std::string Fingerprint(const std::string& certPEM) {
  CertPtr x = readCert(certPEM);
  if (!x) return "";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(x.get(), EVP_sha256(), md, &n);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

namespace {

// What a handler decides, still independent of HTTP; session turns it into the response and leaves
// the content type out when it is empty.
struct Answer {
  int status = 200;
  std::string contentType;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

Answer jsonAnswer(int status, const json::value& v) {
  return {status, "application/json", json::serialize(v), {}};
}

Answer problem(int status, const std::string& type, const std::string& detail) {
  return {status,
          "application/problem+json",
          json::serialize(
              json::object{{"type", "urn:ietf:params:acme:error:" + type}, {"detail", detail}}),
          {}};
}

// The object's members, then one that nests kDeepLevels deep counting the object itself.
std::string deepen(const std::string& object) {
  // Of the 10000 levels, 9998 are opened by this loop, one is the innermost {} and one is the
  // object itself.
  std::string chain;
  for (int i = 0; i < kDeepLevels - 2; ++i) chain += R"({"a":)";
  chain += "{}";
  chain.append(kDeepLevels - 2, '}');
  // The closing brace is cut off and a comma follows, so object must be serialized JSON with at
  // least one member.
  return object.substr(0, object.size() - 1) + R"(,"nested":)" + chain + "}";
}

// Stays valid JSON but grows by more than 2 MiB. As in deepen, the object must not be empty.
std::string enlarge(const std::string& object) {
  return object.substr(0, object.size() - 1) + R"(,"padding":")" + std::string(kHuge, 'x') + "\"}";
}

}  // namespace

// Everything behind FakeAcme, shared by the loop's thread and the test's threads. Handle takes mu
// and the handlers it calls rely on that; they must not lock it again, as the mutex is not
// recursive. The base URL, root file, issuer and TLS context are settled before the thread starts
// and are read without the lock.
struct FakeAcme::State {
  // An order has exactly one name, hence one authorization and one challenge, so a single number
  // serves for all its URLs.
  struct Order {
    std::string name;
    // Pending until the client has looked at its authorization, valid at once.
    enum class Status { Pending, Ready, Processing, Valid } status = Status::Pending;
    SteadyTime finalizedAt;
    std::string chain;
  };
  // A signed request, once its envelope has passed.
  struct Signed {
    json::object header;
    std::string payload;
  };

  TestCA tlsRoot{"Fake ACME HTTPS root"};
  TestCA issuer{"Fake ACME issuing authority"};
  std::string rootFile;
  std::string base;

  mutable std::mutex mu;
  Knobs knobs;
  std::vector<Request> requests;
  std::vector<Certificate> issued;
  std::vector<std::string> renewalAsked, violations;
  // Nonces given out and not yet used. open erases each one as it is presented, so none works
  // twice.
  std::set<std::string> nonces;
  unsigned long nonceCounter = 0;
  std::map<std::string, std::string> accounts;  // the JWK, as sent, to the account URL
  std::map<int, Order> orders;

  // Streams refer to the TLS context: it outlives the loop and what the loop still holds.
  asio::ssl::context tls{asio::ssl::context::tls_server};
  // The hint of 1 matches the single thread that runs the loop; sessions interleave only where
  // they co_await.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread thread;

  std::string nonce() {
    std::string n = "nonce" + std::to_string(++nonceCounter);
    nonces.insert(n);
    return n;
  }

  void slip(std::string what) { violations.push_back(std::move(what)); }

  // The names returned here steer route and signedRequest, are compared with the JSON knobs and
  // are what Count filters on, so a renamed endpoint must change in all of them. Prefixes include
  // the slash: "/renewal-info" alone is unknown.
  static std::string endpointOf(std::string_view path) {
    static const std::vector<std::pair<std::string_view, std::string_view>> kPrefixes = {
        {"/authz/", "authorization"},     {"/chall/", "challenge"},  {"/order/", "order"},
        {"/finalize/", "finalize"},       {"/cert/", "certificate"}, {"/acct/", "account"},
        {"/renewal-info/", "renewalInfo"}};
    if (path == "/dir") return "directory";
    if (path == "/new-nonce") return "newNonce";
    if (path == "/new-account") return "newAccount";
    if (path == "/new-order") return "newOrder";
    for (const auto& [prefix, name] : kPrefixes) {
      if (path.starts_with(prefix)) return std::string(name);
    }
    return "unknown";
  }

  // "/order/12" gives 12. A last segment that is no number gives 0, which no order has, as
  // numbering starts at 1.
  static int idIn(std::string_view path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? 0
                                           : std::atoi(std::string(path.substr(slash + 1)).c_str());
  }

  // An order being processed is done once its time has come, whoever asks first.
  Order& refresh(int id) {
    // The id must exist, since operator[] would add an empty order. No timer runs: with
    // processingFor at 2 s, a request after 1 s still sees processing and one after 2 s turns the
    // order valid.
    Order& o = orders[id];
    if (o.status == Order::Status::Processing && !knobs.processingForever &&
        std::chrono::steady_clock::now() >= o.finalizedAt + knobs.processingFor) {
      o.status = Order::Status::Valid;
    }
    return o;
  }

  json::object orderJSON(int id) {
    const Order& o = refresh(id);
    std::string n = std::to_string(id);
    // Indexed by the enum's value, so the texts must stay in the order of Order::Status.
    static constexpr const char* kStatus[] = {"pending", "ready", "processing", "valid"};
    json::object order{
        {"status", kStatus[static_cast<int>(o.status)]},
        {"expires", rfc3339(system_clock::now() + 24h * 7)},
        {"identifiers", json::array{json::object{{"type", "dns"}, {"value", o.name}}}},
        {"authorizations", json::array{base + "/authz/" + n}},
        {"finalize", base + "/finalize/" + n}};
    if (o.status == Order::Status::Valid) order["certificate"] = base + "/cert/" + n;
    return order;
  }

  Answer orderAnswer(int status, int id) {
    Answer a = jsonAnswer(status, orderJSON(id));
    a.headers.emplace_back("Location", base + "/order/" + std::to_string(id));
    // orderJSON has already refreshed the order, so Retry-After goes out only when the body says
    // processing too.
    if (orders[id].status == Order::Status::Processing && knobs.retryAfter) {
      a.headers.emplace_back("Retry-After", *knobs.retryAfter);
    }
    return a;
  }

  // The JWS of a signed request (RFC 8555 6.2): its envelope, url, nonce and key. The
  // signature itself is not checked.
  std::variant<Signed, Answer> open(const std::string& path, const std::string& contentType,
                                    const std::string& body, bool newAccount) {
    // The checks below run in order and the first that fails supplies the answer. The content type
    // must match exactly, without parameters.
    if (contentType != "application/jose+json") {
      slip("content type " + contentType + " at " + path);
      return problem(415, "malformed", "expected application/jose+json");
    }
    auto outer = parseObject(body);
    if (!outer || !outer->contains("protected") || !outer->contains("payload") ||
        !outer->contains("signature")) {
      slip("not a flattened JWS at " + path);
      return problem(400, "malformed", "not a flattened JWS");
    }
    auto protectedText = fromBase64url(member(*outer, "protected"));
    auto payload = fromBase64url(member(*outer, "payload"));
    auto header = protectedText ? parseObject(*protectedText) : std::nullopt;
    if (!header || !payload || member(*outer, "signature").empty()) {
      slip("JWS encoding at " + path);
      return problem(400, "malformed", "bad JWS encoding");
    }
    // The signed url must be the one the request came to, so a request made for one resource is
    // refused at another.
    if (member(*header, "url") != base + path) {
      slip("url " + member(*header, "url") + " sent to " + path);
      return problem(401, "unauthorized", "url mismatch");
    }
    std::string alg = member(*header, "alg");
    if (alg.empty() || alg == "none" || alg.starts_with("HS")) {
      slip("alg \"" + alg + "\" at " + path);
      return problem(400, "badSignatureAlgorithm", "asymmetric algorithms only");
    }
    // Erasing both tests the nonce and spends it. A request refused further down has used up its
    // nonce, while one refused above has not.
    if (nonces.erase(member(*header, "nonce")) == 0) {
      slip("nonce \"" + member(*header, "nonce") + "\" not given out, or used again, at " + path);
      return problem(400, "badNonce", "unknown nonce");
    }
    // No slip is recorded, since the client did nothing wrong. Its nonce is spent, and route adds
    // a new one to the refusal, so it can retry.
    if (knobs.badNonce) return problem(400, "badNonce", "try again");
    bool hasJWK = header->contains("jwk") && header->at("jwk").is_object();
    std::string kid = member(*header, "kid");
    // The two sides are equal exactly when both keys are there (true, true) or neither is (false,
    // false).
    if (hasJWK == !kid.empty()) {
      slip("jwk and kid both or neither at " + path);
      return problem(400, "malformed", "one of jwk and kid");
    }
    if (newAccount != hasJWK) {
      slip(std::string(newAccount ? "kid" : "jwk") + " at " + path);
      return problem(400, "malformed", newAccount ? "jwk expected" : "kid expected");
    }
    if (!newAccount) {
      bool known = false;
      // The map is keyed by JWK, so finding an account by its URL means looking through the
      // values.
      for (const auto& [jwk, url] : accounts) known = known || url == kid;
      if (!known) {
        slip("unknown account " + kid + " at " + path);
        return problem(400, "accountDoesNotExist", "no such account");
      }
    }
    return Signed{std::move(*header), std::move(*payload)};
  }

  Answer signedRequest(const std::string& endpoint, const std::string& path,
                       const std::string& contentType, const std::string& body) {
    auto opened = open(path, contentType, body, endpoint == "newAccount");
    if (auto* a = std::get_if<Answer>(&opened)) return *a;
    Signed& s = std::get<Signed>(opened);
    // An empty payload marks a POST-as-GET. It is not JSON and would fail to parse, so an empty
    // object takes its place.
    bool asGet = s.payload.empty();
    auto payload = asGet ? std::optional<json::object>(json::object{}) : parseObject(s.payload);
    if (!payload) {
      slip("payload " + s.payload.substr(0, 100) + " at " + path);
      return problem(400, "malformed", "payload is not a JSON object");
    }
    int id = idIn(path);

    if (endpoint == "newAccount") {
      // The serialized key is the account's identity: the same JWK text finds the same account
      // again and is answered with 200 instead of 201.
      std::string jwk = json::serialize(s.header.at("jwk"));
      auto it = accounts.find(jwk);
      if (it == accounts.end()) {
        auto only = payload->find("onlyReturnExisting");
        if (only != payload->end() && only->value() == json::value(true)) {
          return problem(400, "accountDoesNotExist", "no account for this key");
        }
        // The size is read before the insertion, so the first account is /acct/1.
        it = accounts.emplace(jwk, base + "/acct/" + std::to_string(accounts.size() + 1)).first;
        Answer a = jsonAnswer(201, json::object{{"status", "valid"}});
        a.headers.emplace_back("Location", it->second);
        return a;
      }
      Answer a = jsonAnswer(200, json::object{{"status", "valid"}});
      a.headers.emplace_back("Location", it->second);
      return a;
    }
    if (endpoint == "newOrder") {
      auto ids = payload->find("identifiers");
      const json::array* list =
          ids != payload->end() && ids->value().is_array() ? &ids->value().as_array() : nullptr;
      if (!list || list->size() != 1 || !list->at(0).is_object() ||
          member(list->at(0).as_object(), "type") != "dns" ||
          member(list->at(0).as_object(), "value").empty()) {
        slip("order " + s.payload);
        return problem(400, "rejectedIdentifier", "one DNS name per order");
      }
      // Orders are never removed, so size plus one is always a free number.
      int n = static_cast<int>(orders.size()) + 1;
      orders[n].name = member(list->at(0).as_object(), "value");
      return orderAnswer(201, n);
    }
    // Answered before the order lookup, because the number in an account URL does not belong to an
    // order.
    if (endpoint == "account") return jsonAnswer(200, json::object{{"status", "valid"}});
    // Must precede orders[id], which would insert an empty order and so disturb the numbering by
    // size.
    if (!orders.count(id)) {
      slip("no such resource " + path);
      return problem(404, "malformed", "no such resource");
    }
    std::string n = std::to_string(id);
    Order& order = orders[id];
    // Looking at the authorization or the challenge is enough; nothing is fetched from the client.
    // Only a pending order moves, so a later look cannot set back one that is processing or valid.
    if ((endpoint == "challenge" || endpoint == "authorization") &&
        order.status == Order::Status::Pending) {
      order.status = Order::Status::Ready;
    }
    if (endpoint == "challenge") {
      if (s.payload != "{}") slip("challenge payload " + s.payload);
      return jsonAnswer(200, json::object{{"type", "http-01"},
                                          {"url", base + "/chall/" + n},
                                          {"token", "token" + n},
                                          {"status", "valid"}});
    }
    // Dispatched before the POST-as-GET check, since a finalize request has to carry a CSR.
    if (endpoint == "finalize") return finalize(id, s.payload);
    if (!asGet) slip("payload " + s.payload + " where POST-as-GET belongs, at " + path);
    if (endpoint == "authorization") {
      return jsonAnswer(
          200, json::object{{"status", "valid"},
                            {"expires", rfc3339(system_clock::now() + 24h * 7)},
                            {"identifier", json::object{{"type", "dns"}, {"value", order.name}}},
                            {"challenges", json::array{json::object{{"type", "http-01"},
                                                                    {"url", base + "/chall/" + n},
                                                                    {"token", "token" + n},
                                                                    {"status", "valid"}}}}});
    }
    if (endpoint == "order") return orderAnswer(200, id);
    if (endpoint == "certificate") {
      // Refreshing here lets a client fetch the certificate once the time has come, even if it has
      // not polled the order since.
      const Order& o = refresh(id);
      if (o.status != Order::Status::Valid) return problem(403, "orderNotReady", "not yet");
      return {200, "application/pem-certificate-chain", o.chain, {}};
    }
    slip("POST " + path);
    return problem(404, "malformed", "no such resource");
  }

  // Checks the CSR, signs a leaf as knobs.leaf asks, records it and moves the order on. Refusals
  // return before the order is touched, so it stays ready and the client may finalize again.
  Answer finalize(int id, const std::string& payloadText) {
    Order& o = orders[id];
    if (o.status != Order::Status::Ready)
      return problem(403, "orderNotReady", "not ready to finalize");
    auto payload = parseObject(payloadText);
    auto der = payload ? fromBase64url(member(*payload, "csr")) : std::nullopt;
    // d2i moves the pointer it is given, so it gets this one, while der keeps the bytes alive.
    const auto* p = der ? reinterpret_cast<const unsigned char*>(der->data()) : nullptr;
    ReqPtr csr(p ? d2i_X509_REQ(nullptr, &p, static_cast<long>(der->size())) : nullptr);
    // The key is borrowed from csr, which must live until the leaf is made. Verifying the CSR with
    // its own key shows that the sender holds the private half.
    EVP_PKEY* csrKey = csr ? X509_REQ_get0_pubkey(csr.get()) : nullptr;
    if (!csrKey || X509_REQ_verify(csr.get(), csrKey) != 1) {
      ERR_clear_error();
      slip("finalize without a CSR signed by its key: " + payloadText.substr(0, 100));
      return problem(400, "badCSR", "unreadable CSR");
    }
    if (!csrNames(csr.get()).count(o.name)) {
      slip("CSR without the order's name " + o.name);
      return problem(400, "badCSR", "the CSR lacks the order's name");
    }
    KeyKind kind = EVP_PKEY_is_a(csrKey, "RSA") ? KeyKind::RSA : KeyKind::ECDSA;
    auto now = system_clock::now();
    // The lifetime counts from notBefore, not from now: a lifetime of one hour leaves 59 minutes.
    SystemTime notBefore = now - 1min, notAfter = notBefore + knobs.lifetime;
    std::string name = o.name;
    // Owns the substitute key for Leaf::WrongKey until the leaf is signed; key itself owns
    // nothing.
    KeyPtr fresh;
    EVP_PKEY* key = csrKey;
    switch (knobs.leaf) {
      case Leaf::Good:
        break;
      case Leaf::WrongName:
        name = "not-" + o.name;
        break;
      case Leaf::WrongKey:
        fresh = newKey(kind);
        key = fresh.get();
        break;
      case Leaf::Expired:
        // With a lifetime of 90 days the leaf runs from 91 days ago to one day ago.
        notBefore = now - knobs.lifetime - 24h;
        notAfter = now - 24h;
        break;
      case Leaf::OneDay:
        notAfter = notBefore + 24h;
        break;
    }
    CertPtr leaf = issuer.impl().Leaf(key, name, "DNS:" + name, notBefore, notAfter);
    std::string leafPEM = certPEM(leaf.get());
    o.chain = leafPEM + issuer.CertPEM();
    while (knobs.hugeChain && o.chain.size() < kHuge) o.chain += issuer.CertPEM();
    // Tells the test whether the client ought to take this certificate; a one-day leaf is short
    // but sound.
    bool good = (knobs.leaf == Leaf::Good || knobs.leaf == Leaf::OneDay) && !knobs.hugeChain;
    // Records the order's name and the CSR's key even when the leaf was made with another name or
    // key, so a test can compare the two.
    issued.push_back(
        {std::chrono::steady_clock::now(), o.name, kind, publicKeyPEM(csrKey), leafPEM, good});
    o.finalizedAt = std::chrono::steady_clock::now();
    o.status = knobs.processingForever || knobs.processingFor.count() > 0
                   ? Order::Status::Processing
                   : Order::Status::Valid;
    return orderAnswer(200, id);
  }

  // Collects the DNS entries of the subjectAltName only; a name given just as the common name does
  // not count. The extension stack belongs to the caller and is freed below.
  static std::set<std::string> csrNames(X509_REQ* csr) {
    std::set<std::string> names;
    if (STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(csr)) {
      // Null when the CSR has no subjectAltName; the loop condition and GENERAL_NAMES_free both
      // accept that.
      auto* gens =
          static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
      for (int i = 0; gens && i < sk_GENERAL_NAME_num(gens); ++i) {
        const GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, i);
        if (g->type == GEN_DNS) {
          // Built with an explicit length, as an ASN.1 string may hold zero bytes.
          names.emplace(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                        static_cast<std::size_t>(ASN1_STRING_length(g->d.dNSName)));
        }
      }
      GENERAL_NAMES_free(gens);
      sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    }
    return names;
  }

  // Relies on endpointOf having matched the prefix, so substr cannot run past the end.
  Answer renewalInfo(const std::string& path) {
    std::string certID = path.substr(std::string_view("/renewal-info/").size());
    std::size_t dot = certID.find('.');
    // Both halves must be there and decode. A second dot ends up in the second half and fails, as
    // it is not in the alphabet.
    if (dot == std::string::npos || dot == 0 || dot + 1 == certID.size() ||
        !fromBase64url(certID.substr(0, dot)) || !fromBase64url(certID.substr(dot + 1))) {
      slip("renewal information for \"" + certID + "\"");
      return problem(400, "malformed", "not a certificate identifier");
    }
    // Noted before the window is looked at, so a test sees that the client asked even when the
    // answer is 404.
    renewalAsked.push_back(certID);
    if (!knobs.renewalWindow) return problem(404, "malformed", "no renewal information here");
    // The window is relative to the moment of each request, so a negative start puts its opening
    // in the past.
    auto now = system_clock::now();
    Answer a = jsonAnswer(
        200, json::object{{"suggestedWindow",
                           json::object{{"start", rfc3339(now + knobs.renewalWindow->start)},
                                        {"end", rfc3339(now + knobs.renewalWindow->end)}}}});
    a.headers.emplace_back("Retry-After", "21600");
    return a;
  }

  // Directory, nonce and renewal information are answered unsigned; any other known endpoint takes
  // only a signed POST.
  Answer route(const std::string& endpoint, const std::string& method, const std::string& path,
               const std::string& contentType, const std::string& body) {
    if (endpoint == "directory" && method == "GET") {
      json::object dir{{"newNonce", base + "/new-nonce"},
                       {"newAccount", base + "/new-account"},
                       {"newOrder", base + "/new-order"},
                       {"meta", json::object{{"termsOfService", base + "/terms"}}}};
      // A client learns of renewal information only while a window is set.
      if (knobs.renewalWindow) dir["renewalInfo"] = base + "/renewal-info";
      return jsonAnswer(200, dir);
    }
    if (endpoint == "newNonce" && (method == "HEAD" || method == "GET")) {
      Answer a{method == "HEAD" ? 200 : 204, "", "", {{"Cache-Control", "no-store"}}};
      a.headers.emplace_back("Replay-Nonce", nonce());
      return a;
    }
    if (endpoint == "renewalInfo" && method == "GET") return renewalInfo(path);
    if (method != "POST" || endpoint == "directory" || endpoint == "newNonce" ||
        endpoint == "renewalInfo" || endpoint == "unknown") {
      slip(method + " " + path);
      return problem(405, "malformed", "not here");
    }
    // Added to refusals as well as successes, so after any signed request the client has a nonce
    // for the next one.
    Answer a = signedRequest(endpoint, path, contentType, body);
    a.headers.emplace_back("Replay-Nonce", nonce());
    return a;
  }

  // Holds the lock for the whole request, so one answer is made under one set of knobs. The
  // request is recorded first and thus counted even when the authority plays dead; in that case
  // its own nonce is not spent.
  Answer Handle(const std::string& method, const std::string& path, const std::string& contentType,
                const std::string& body) {
    std::lock_guard lock(mu);
    std::string endpoint = endpointOf(path);
    requests.push_back({std::chrono::steady_clock::now(), endpoint, method, path});
    if (knobs.serverError) {
      Answer a = problem(500, "serverInternal", "the authority is down");
      if (method == "POST") a.headers.emplace_back("Replay-Nonce", nonce());
      return a;
    }
    Answer a = route(endpoint, method, path, contentType, body);
    // Only successful JSON is spoiled; problems, certificate chains and nonce answers go out
    // unchanged. These bodies are objects with members, as deepen and enlarge need.
    if (a.contentType == "application/json" && a.status < 300) {
      if (knobs.deepJSONAt == endpoint) a.body = deepen(a.body);
      if (knobs.hugeJSONAt == endpoint) a.body = enlarge(a.body);
    }
    return a;
  }

  // Serves one connection, request after request, until an error or the end of keep-alive. The
  // deadline is set anew before each network step, so a slow test delay does not use up the time
  // for writing.
  asio::awaitable<void> session(tcp::socket socket) {
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls);
    beast::get_lowest_layer(stream).expires_after(30s);
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (hec) co_return;
    // Kept across requests, because a read may already hold the start of the next one.
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(1 << 20);
      beast::get_lowest_layer(stream).expires_after(30s);
      auto [rec, rn] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
      if (rec) break;
      auto req = parser.release();
      Answer a = Handle(std::string(req.method_string()), std::string(req.target()),
                        std::string(req[bhttp::field::content_type]), req.body());
      std::chrono::milliseconds delay;
      {
        // The delay is copied under the lock and waited for without it; holding the mutex over a
        // co_await would block other sessions and the test's own calls.
        std::lock_guard lock(mu);
        delay = knobs.delay;
      }
      if (delay.count() > 0) {
        asio::steady_timer pause(io, delay);
        co_await pause.async_wait(kTuple);
      }
      bhttp::response<bhttp::string_body> res;
      res.version(req.version());
      res.result(static_cast<unsigned>(a.status));
      res.set(bhttp::field::server, "fake-acme");
      if (!a.contentType.empty()) res.set(bhttp::field::content_type, a.contentType);
      for (const auto& [name, value] : a.headers) res.set(name, value);
      res.body() = std::move(a.body);
      res.keep_alive(req.keep_alive());
      // Sets Content-Length from the body, so it has to follow the body and the keep-alive choice.
      res.prepare_payload();
      beast::get_lowest_layer(stream).expires_after(30s);
      auto [wec, wn] = co_await bhttp::async_write(stream, res, kTuple);
      if (wec || !res.keep_alive()) break;
    }
    // A shorter limit, so a peer that never answers the TLS close does not keep the coroutine for
    // long.
    beast::get_lowest_layer(stream).expires_after(5s);
    co_await stream.async_shutdown(kTuple);
  }

  // Each connection gets a coroutine of its own, so a delayed one does not hold up the rest. A
  // failed accept is skipped; only a cancelled one ends the loop.
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec == asio::error::operation_aborted) co_return;
      if (!ec) asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }
};

FakeAcme::FakeAcme() : FakeAcme(Knobs{}) {}

// The order matters: the certificate is installed before the server listens, base needs the port
// that bind picked, and all of it is done before the thread starts reading the state.
FakeAcme::FakeAcme(Knobs knobs) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.knobs = std::move(knobs);
  s.rootFile = TempDir() + "/fake-acme-root.pem";
  WriteFile(s.rootFile, s.tlsRoot.CertPEM());
  auto now = system_clock::now();
  KeyPtr key = newKey(KeyKind::ECDSA);
  // The client connects by address, so the certificate carries an IP entry instead of a DNS name.
  CertPtr cert = s.tlsRoot.impl().Leaf(key.get(), "127.0.0.1", "IP:127.0.0.1", now - 1h, now + 24h);
  // The context takes references of its own, so key and cert may go at the end of the constructor.
  if (SSL_CTX_use_certificate(s.tls.native_handle(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(s.tls.native_handle(), key.get()) != 1) {
    fail("cannot use the HTTPS certificate");
  }
  tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
  s.acceptor.open(at.protocol());
  s.acceptor.bind(at);
  s.acceptor.listen();
  s.base = "https://127.0.0.1:" + std::to_string(s.acceptor.local_endpoint().port());
  // Started before run, which would return at once without work; the pending accept then keeps the
  // loop going.
  asio::co_spawn(s.io, s.accept(), asio::detached);
  s.thread = std::thread([&s] { s.io.run(); });
}

// stop makes run return without finishing open sessions, and join makes sure the thread is gone
// before the state it uses is destroyed.
FakeAcme::~FakeAcme() {
  state_->io.stop();
  state_->thread.join();
}

// Takes effect from the next request handled. An order already processing is judged by the new
// processing time.
void FakeAcme::Set(Knobs knobs) {
  std::lock_guard lock(state_->mu);
  state_->knobs = std::move(knobs);
}

std::string FakeAcme::DirectoryURL() const { return state_->base + "/dir"; }
const std::string& FakeAcme::RootFile() const { return state_->rootFile; }
const std::string& FakeAcme::IssuerPEM() const { return state_->issuer.CertPEM(); }

// Returns a copy made under the lock, so the caller can go through it while the server adds more.
std::vector<FakeAcme::Request> FakeAcme::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

// Counts from inclusive to exclusive, so two spans that share a boundary do not count a request
// twice. An empty endpoint counts them all.
std::size_t FakeAcme::Count(SteadyTime from, SteadyTime to, std::string_view endpoint) const {
  std::lock_guard lock(state_->mu);
  std::size_t n = 0;
  for (const auto& r : state_->requests) {
    n += r.at >= from && r.at < to && (endpoint.empty() || r.endpoint == endpoint);
  }
  return n;
}

std::vector<FakeAcme::Certificate> FakeAcme::Issued() const {
  std::lock_guard lock(state_->mu);
  return state_->issued;
}

std::vector<std::string> FakeAcme::RenewalInfoAsked() const {
  std::lock_guard lock(state_->mu);
  return state_->renewalAsked;
}

std::vector<std::string> FakeAcme::Violations() const {
  std::lock_guard lock(state_->mu);
  return state_->violations;
}

}  // namespace vyn::testing
