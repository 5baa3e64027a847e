/*
 * Makes and loads private keys, signs ACME requests with them, builds certificate requests, and
 * checks the certificate chains that come back. A P-256 account key flows through JWK into
 * Thumbprint and into the header SignJWS signs, while a certificate key goes into MakeCSR and is
 * later compared with the leaf in InspectChain and CheckIssuedChain. State shared between calls is
 * OpenSSL's per-thread error queue, so failure paths either drain it into the returned error or
 * clear it. OpenSSL objects sit in owning pointers, and ownership is given up just where an
 * OpenSSL call or a Key takes the object over.
 */
#include "acme/crypto.hpp"
#include "acme/openssl_ptr.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace vyn::acme {
namespace {

// A P-256 field element or signature integer is 256 bits, so 32 bytes; r and s side by side
// therefore take 64.
constexpr size_t kP256CoordinateSize = 32;
// Must stay a size_t: EVP_PKEY_Q_keygen is variadic and reads the RSA length as that type, so a
// plain int argument would be undefined behaviour.
constexpr size_t kRSABits = 2048;
// The longest commonName X.520 allows (ub-common-name).
constexpr size_t kMaxCommonName = 64;

// Drains the thread's OpenSSL error queue into the message: a stale entry left there would be
// taken by the next TLS call on this thread as its own failure.
Error OpenSSLError(std::string what, ErrorKind kind = ErrorKind::Internal) {
  // Takes the oldest queued entry, usually the root cause; the later ones are dropped by
  // ERR_clear_error. With an empty queue the message is just what.
  unsigned long first = ERR_get_error();
  if (first != 0) {
    char text[256];
    ERR_error_string_n(first, text, sizeof text);
    what += ": ";
    what += text;
  }
  ERR_clear_error();
  return Error(std::move(what), kind);
}

// Keys are never encrypted here; without this OpenSSL would prompt on the terminal.
int NoPassphrase(char*, int, int, void*) { return -1; }

// The BIO reads straight from data without copying it, so the bytes behind the view must outlive
// the returned BIO.
BioPtr ReadBio(std::string_view data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// The pointer OpenSSL hands back belongs to the BIO, so the bytes are copied out before the caller
// frees it.
std::string BioContents(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

// A key of another type or on another curve gives false, not an error. A curve without a name
// makes the group lookup fail, and the entry that leaves in the error queue is cleared here
// because the caller sees only the bool.
bool IsP256(EVP_PKEY* key) {
  if (!EVP_PKEY_is_a(key, "EC")) return false;
  char group[64];
  size_t len = 0;
  if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) != 1) {
    ERR_clear_error();
    return false;
  }
  return std::string_view(group, len) == SN_X9_62_prime256v1;
}

Result<std::string> Coordinate(EVP_PKEY* key, const char* param) {
  BIGNUM* raw = nullptr;
  // With raw null OpenSSL allocates the number, and bn then owns it.
  if (EVP_PKEY_get_bn_param(key, param, &raw) != 1) return OpenSSLError("reading the EC point");
  BnPtr bn(raw);
  // Fixed width: a coordinate with leading zero bytes must keep them in the JWK.
  std::string out(kP256CoordinateSize, '\0');
  // Pads on the left with zeros and fails if the number needs more than 32 bytes. A coordinate
  // with 31 significant bytes comes out as one zero byte and those 31, so its base64url is 43
  // characters like any other.
  if (BN_bn2binpad(bn.get(), reinterpret_cast<unsigned char*>(out.data()),
                   static_cast<int>(out.size())) < 0) {
    return OpenSSLError("encoding the EC point");
  }
  return out;
}

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 0xf];
    } else {
      out += c;
    }
  }
  out += '"';
}

// Returns the 32 raw digest bytes, not hex, ready for Base64URL.
Result<std::string> SHA256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    return OpenSSLError("hashing");
  }
  return std::string(reinterpret_cast<char*>(digest), len);
}

// JWS wants the two integers side by side at full width, not the DER that OpenSSL produces.
Result<std::string> RawECDSASignature(const std::string& der) {
  // d2i_ECDSA_SIG moves the pointer it is given past what it parsed, so it gets a copy.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig) return OpenSSLError("decoding the signature");
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s are borrowed from sig and must not be freed; they are valid only while sig lives.
  ECDSA_SIG_get0(sig.get(), &r, &s);
  std::string out(2 * kP256CoordinateSize, '\0');
  auto* buf = reinterpret_cast<unsigned char*>(out.data());
  if (BN_bn2binpad(r, buf, kP256CoordinateSize) < 0 ||
      BN_bn2binpad(s, buf + kP256CoordinateSize, kP256CoordinateSize) < 0) {
    return OpenSSLError("encoding the signature");
  }
  return out;
}

Result<std::time_t> ToTime(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
    return OpenSSLError("reading a validity time", ErrorKind::Invalid);
  }
  // The tm is UTC; mktime would take it as local time.
  using namespace std::chrono;
  // tm counts years from 1900 and months from 0, so tm_year 124 with tm_mon 0 is January 2024. The
  // sum below is in seconds since the Unix epoch, which is what time_t holds here.
  auto date = sys_days(year(tm.tm_year + 1900) / month(static_cast<unsigned>(tm.tm_mon + 1)) /
                       day(static_cast<unsigned>(tm.tm_mday)));
  auto at = date + hours(tm.tm_hour) + minutes(tm.tm_min) + seconds(tm.tm_sec);
  return static_cast<std::time_t>(at.time_since_epoch().count());
}

}  // namespace

Result<Key> Key::Generate(KeyType type) {
  EVP_PKEY* key = type == KeyType::ECDSA
                      ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", SN_X9_62_prime256v1)
                      : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", kRSABits);
  if (key == nullptr) return OpenSSLError("generating a key");
  return Key(key);
}

Result<Key> Key::FromPEM(std::string_view pem) {
  BioPtr bio = ReadBio(pem);
  if (!bio) return OpenSSLError("reading a key");
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr));
  if (!key) return OpenSSLError("reading a key", ErrorKind::Invalid);
  // Type() and JWK() know only these two.
  if (!IsP256(key.get()) && !EVP_PKEY_is_a(key.get(), "RSA")) {
    return Error("reading a key: neither ECDSA P-256 nor RSA", ErrorKind::Invalid);
  }
  return Key(key.release());
}

// Returns an empty string on failure, with the error queue cleared, so a caller has to test for
// empty before storing the result. No cipher is passed, which is why FromPEM can read the text
// back without a passphrase.
std::string Key::PEM() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return {};
  }
  return BioContents(bio.get());
}

KeyType Key::Type() const {
  // Testing for "EC" alone is enough because Generate and FromPEM let in no curve but P-256.
  return EVP_PKEY_is_a(key_.get(), "EC") ? KeyType::ECDSA : KeyType::RSA;
}

std::string Base64URL(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The exact output length: 1, 2 and 3 input bytes give 2, 3 and 4 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form one 24-bit number, which is cut into four 6-bit indexes from the top. The
    // shift binds tighter than the &, so v >> 12 & 63 means (v >> 12) & 63.
    std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  // One byte left fills 8 of 12 bits, the rest being zero: "M" (0x4d) gives indexes 19 and 16, so
  // "TQ".
  if (rest == 1) {
    std::uint32_t v = at(i) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
  } else if (rest == 2) {
    std::uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
  }
  return out;
}

Result<std::string> JWK(const Key& accountKey) {
  if (!IsP256(accountKey.get())) {
    return Error("the account key is not ECDSA P-256", ErrorKind::Invalid);
  }
  auto x = Coordinate(accountKey.get(), OSSL_PKEY_PARAM_EC_PUB_X);
  if (!x) return x.error();
  auto y = Coordinate(accountKey.get(), OSSL_PKEY_PARAM_EC_PUB_Y);
  if (!y) return y.error();
  // Thumbprint hashes this exact text, so a change of member order or spacing would change the
  // thumbprint. The coordinates need no escaping, as the base64url alphabet has no quote or
  // backslash.
  return R"({"crv":"P-256","kty":"EC","x":")" + Base64URL(*x) + R"(","y":")" + Base64URL(*y) +
         R"("})";
}

Result<std::string> Thumbprint(const Key& accountKey) {
  auto jwk = JWK(accountKey);
  if (!jwk) return jwk.error();
  auto digest = SHA256(*jwk);
  if (!digest) return digest.error();
  return Base64URL(*digest);
}

Result<std::string> SignJWS(const Key& accountKey, std::string_view kid, std::string_view nonce,
                            std::string_view url, std::string_view payload) {
  if (!IsP256(accountKey.get())) {
    return Error("signing a request: the account key is not ECDSA P-256", ErrorKind::Invalid);
  }
  std::string header = R"({"alg":"ES256",)";
  // An empty kid means the server does not know the account by a URL yet, so the public key itself
  // travels in the header; the two members exclude each other.
  if (kid.empty()) {
    auto jwk = JWK(accountKey);
    if (!jwk) return Error::Wrap("signing a request: ", jwk.error());
    header += R"("jwk":)" + *jwk;
  } else {
    header += R"("kid":)";
    AppendJSONString(header, kid);
  }
  header += R"(,"nonce":)";
  AppendJSONString(header, nonce);
  header += R"(,"url":)";
  AppendJSONString(header, url);
  header += '}';

  std::string protected64 = Base64URL(header);
  std::string payload64 = Base64URL(payload);
  // The signature covers the encoded text, not the JSON, so these same two strings must go into
  // the result unchanged. An empty payload leaves input ending in the dot.
  std::string input = protected64 + '.' + payload64;

  MdCtxPtr ctx(EVP_MD_CTX_new());
  size_t size = 0;
  if (!ctx ||
      EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, accountKey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return OpenSSLError("signing a request");
  }
  std::string der(size, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &size,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return OpenSSLError("signing a request");
  }
  // A DER signature varies in length with the values of r and s, and the call above put the real
  // length into size.
  der.resize(size);
  auto signature = RawECDSASignature(der);
  if (!signature) return Error::Wrap("signing a request: ", signature.error());

  return R"({"protected":")" + protected64 + R"(","payload":")" + payload64 + R"(","signature":")" +
         Base64URL(*signature) + R"("})";
}

Result<std::string> MakeCSR(const Key& key, std::string_view name) {
  if (name.empty()) return Error("making a CSR: no name", ErrorKind::Invalid);
  // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
  // unsigned they fail the second. Spaces, control characters and NUL are refused too.
  for (char c : name) {
    // The name goes into an IA5String; anything outside printable ASCII is no host name.
    if (c <= ' ' || c > '~') {
      return Error("making a CSR: invalid name \"" + std::string(name) + '"', ErrorKind::Invalid);
    }
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(name.data());
  const int len = static_cast<int>(name.size());

  ReqPtr req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1) {
    return OpenSSLError("making a CSR");
  }
  // A host name may be longer than a commonName can be; the CA takes the name from the
  // subjectAltName, so the subject is then left empty.
  if (name.size() <= kMaxCommonName) {
    NamePtr subject(X509_NAME_new());
    if (!subject ||
        X509_NAME_add_entry_by_NID(subject.get(), NID_commonName, MBSTRING_ASC, bytes, len, -1,
                                   0) != 1 ||
        X509_REQ_set_subject_name(req.get(), subject.get()) != 1) {
      return OpenSSLError("making a CSR subject");
    }
  }

  GeneralNamesPtr names(GENERAL_NAMES_new());
  GeneralNamePtr dns(GENERAL_NAME_new());
  Ia5Ptr ia5(ASN1_IA5STRING_new());
  if (!names || !dns || !ia5 || ASN1_STRING_set(ia5.get(), bytes, len) != 1) {
    return OpenSSLError("making a CSR subjectAltName");
  }
  // dns takes ownership of ia5 here, hence the release; keeping it in both would free the string
  // twice.
  GENERAL_NAME_set0_value(dns.get(), GEN_DNS, ia5.release());
  // The push returns the new count, 0 on failure. dns is released only once it has succeeded, so a
  // failed push still frees the name.
  if (sk_GENERAL_NAME_push(names.get(), dns.get()) <= 0) {
    return OpenSSLError("making a CSR subjectAltName");
  }
  dns.release();  // names owns it now
  STACK_OF(X509_EXTENSION)* rawExts = nullptr;
  // Starting from a null list, this creates the list and adds the encoded extension; names itself
  // is not consumed.
  if (X509V3_add1_i2d(&rawExts, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    sk_X509_EXTENSION_pop_free(rawExts, X509_EXTENSION_free);
    return OpenSSLError("making a CSR subjectAltName");
  }
  ExtensionsPtr exts(rawExts);
  // Signing comes last because the signature covers the subject, the extensions and the public
  // key. X509_REQ_sign returns the signature's length, so success is any positive value, not 1.
  if (X509_REQ_add_extensions(req.get(), exts.get()) != 1 ||
      X509_REQ_set_pubkey(req.get(), key.get()) != 1 ||
      X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) {
    return OpenSSLError("signing a CSR");
  }

  // The first call only measures. The second writes and moves its pointer to the end, which is why
  // it gets out and not the string's own pointer.
  int size = i2d_X509_REQ(req.get(), nullptr);
  if (size <= 0) return OpenSSLError("encoding a CSR");
  std::string der(static_cast<size_t>(size), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_X509_REQ(req.get(), &out) != size) return OpenSSLError("encoding a CSR");
  return der;
}

Result<ChainInfo> InspectChain(std::string_view chainPEM, const Key& key) {
  BioPtr bio = ReadBio(chainPEM);
  if (!bio) return OpenSSLError("reading a certificate chain");
  // Only the first certificate in the PEM is read, so the leaf has to come first; what follows it
  // is not looked at here.
  X509Ptr leaf(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!leaf) return OpenSSLError("reading a certificate chain: no certificate", ErrorKind::Invalid);
  // The comparison gives 1 for equal keys, and 0 or a negative value for different keys, different
  // types or a failure, so anything but 1 is refused.
  if (EVP_PKEY_eq(X509_get0_pubkey(leaf.get()), key.get()) != 1) {
    ERR_clear_error();
    return Error("the certificate is not for the key", ErrorKind::Invalid);
  }

  ChainInfo info;
  auto notBefore = ToTime(X509_get0_notBefore(leaf.get()));
  if (!notBefore) return Error::Wrap("reading a certificate: ", notBefore.error());
  auto notAfter = ToTime(X509_get0_notAfter(leaf.get()));
  if (!notAfter) return Error::Wrap("reading a certificate: ", notAfter.error());
  info.notBefore = *notBefore;
  info.notAfter = *notAfter;

  GeneralNamesPtr names(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(leaf.get(), NID_subject_alt_name, nullptr, nullptr)));
  // A leaf without a readable subjectAltName is no error: dnsNames just stays empty. Entries that
  // are not DNS names, such as IP addresses, are skipped.
  if (names) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
      const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
      if (gn->type != GEN_DNS) continue;
      const ASN1_STRING* s = gn->d.dNSName;
      info.dnsNames.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                 static_cast<size_t>(ASN1_STRING_length(s)));
    }
  }
  ERR_clear_error();
  return info;
}

namespace {

using X509StorePtr = Owned<X509_STORE, X509_STORE_free>;
using X509StoreCtxPtr = Owned<X509_STORE_CTX, X509_STORE_CTX_free>;
using X509StackPtr = Owned<STACK_OF(X509), FreeX509Stack>;

// An authority's clock may run a little ahead of ours; a certificate it dated a moment into our
// future is not yet one to refuse.
constexpr std::time_t kClockSkew = 5 * 60;

}  // namespace

// Checks go from cheap to costly: the leaf's key, its name, its dates, then the signatures up the
// chain. An empty Status (nullopt) means that all of them passed.
Status CheckIssuedChain(std::string_view chainPEM, const Key& key, std::string_view name,
                        std::time_t now) {
  BioPtr bio = ReadBio(chainPEM);
  if (!bio) return OpenSSLError("reading the chain");
  X509StackPtr chain(sk_X509_new_null());
  // Each certificate read passes into the stack, in PEM order, so index 0 is the leaf.
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    sk_X509_push(chain.get(), x);
  }
  // The loop ends on a read that fails, which leaves an entry in the error queue even after a good
  // chain.
  ERR_clear_error();
  if (sk_X509_num(chain.get()) == 0)
    return Error("no certificate in the chain", ErrorKind::Invalid);
  X509* leaf = sk_X509_value(chain.get(), 0);
  if (EVP_PKEY_eq(X509_get0_pubkey(leaf), key.get()) != 1) {
    ERR_clear_error();
    return Error("the certificate is not for the key that was sent", ErrorKind::Invalid);
  }
  // With this flag "*.example.com" can still match, but a wildcard that is only part of a label,
  // like "www*.example.com", cannot.
  if (X509_check_host(leaf, name.data(), name.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                      nullptr) != 1) {
    ERR_clear_error();
    return Error("the certificate is not for " + std::string(name), ErrorKind::Invalid);
  }
  auto notBefore = ToTime(X509_get0_notBefore(leaf));
  auto notAfter = ToTime(X509_get0_notAfter(leaf));
  if (!notBefore || !notAfter) return Error("unreadable validity", ErrorKind::Invalid);
  // With now at 1000, a notBefore of 1300 passes and 1301 is refused. The end gets no such
  // allowance: a notAfter of 1000 is already expired.
  if (*notBefore > now + kClockSkew || *notAfter <= now) {
    return Error("the certificate is not valid now", ErrorKind::Invalid);
  }

  // The last certificate is the anchor: the chain must hold together up to it, whoever trusts
  // that one in the end.
  X509StorePtr store(X509_STORE_new());
  X509* anchor = sk_X509_value(chain.get(), sk_X509_num(chain.get()) - 1);
  X509StackPtr untrusted(sk_X509_new_null());
  // Only the certificates between leaf and anchor go here: index 1 of a chain of three, none for a
  // chain of one or two. The extra reference is needed because both stacks hold the same
  // certificate and each gives up its own.
  for (int i = 1; i + 1 < sk_X509_num(chain.get()); ++i) {
    X509* x = sk_X509_value(chain.get(), i);
    X509_up_ref(x);
    sk_X509_push(untrusted.get(), x);
  }
  X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!store || !ctx || X509_STORE_add_cert(store.get(), anchor) != 1 ||
      X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted.get()) != 1) {
    return OpenSSLError("checking the chain");
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // The anchor may be an intermediate; without the partial-chain flag OpenSSL would insist on
  // reaching a self-signed root.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_USE_CHECK_TIME);
  // The leaf's own validity was judged above, with the skew allowed.
  X509_VERIFY_PARAM_set_time(param, std::max(now, *notBefore));
  if (X509_verify_cert(ctx.get()) != 1) {
    int err = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    return Error(std::string("the chain does not verify: ") + X509_verify_cert_error_string(err),
                 ErrorKind::Invalid);
  }
  return std::nullopt;
}

Result<std::string> RenewalCertID(std::string_view chainPEM) {
  BioPtr bio = ReadBio(chainPEM);
  // A failed BIO gives a null leaf, so both failures end in the one error below.
  X509Ptr leaf(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!leaf) return OpenSSLError("reading a certificate", ErrorKind::Invalid);
  const ASN1_OCTET_STRING* aki = X509_get0_authority_key_id(leaf.get());
  if (aki == nullptr) {
    ERR_clear_error();
    return Error("the certificate names no authority key", ErrorKind::Invalid);
  }
  // The serial's DER content octets: the INTEGER without its tag and length.
  const ASN1_INTEGER* serial = X509_get0_serialNumber(leaf.get());
  int size = i2d_ASN1_INTEGER(serial, nullptr);
  // Two octets would be just the tag and the length, with no content; a negative size is an
  // encoding failure.
  if (size <= 2) return OpenSSLError("reading the serial number", ErrorKind::Invalid);
  std::string der(static_cast<size_t>(size), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_ASN1_INTEGER(serial, &p);
  std::string_view content(der);
  // Short form length below 128 octets; serials are at most 20.
  if (static_cast<unsigned char>(content[1]) & 0x80)
    return Error("serial number too long", ErrorKind::Invalid);
  // Drops the tag and the one length octet. A sign octet stays: serial 0x87 is encoded 02 02 00
  // 87, leaving 00 87, which becomes "AIc".
  content.remove_prefix(2);
  std::string_view keyID(reinterpret_cast<const char*>(ASN1_STRING_get0_data(aki)),
                         static_cast<size_t>(ASN1_STRING_length(aki)));
  return Base64URL(keyID) + "." + Base64URL(content);
}

}  // namespace vyn::acme
