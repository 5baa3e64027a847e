#include "acme/crypto.hpp"
#include "acme/openssl_ptr.hpp"
#include "unit/acme/base64url.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <optional>

namespace vyn::acme {
namespace {

using testing::FromBase64URL;

// Made with the openssl CLI; its JWK and thumbprint were computed from `openssl ec -text`
// output with Python's base64 and hashlib. Its x starts with a zero byte.
constexpr std::string_view kFixedKeyPEM = R"(-----BEGIN EC PRIVATE KEY-----
MHcCAQEEIApE0VnPgMFU9sH6CDgHptkGT+ZjC42q6aqnU33vI0O+oAoGCCqGSM49
AwEHoUQDQgAEAOXxscxqP2vnBiw5sCU41eJPjMDB88V5calpLwUC8Mi75wJ3CUl1
U2anzCZRTQigHlcqFHuj2xFc9lETheugow==
-----END EC PRIVATE KEY-----
)";
constexpr std::string_view kFixedKeyJWK =
    R"({"crv":"P-256","kty":"EC","x":"AOXxscxqP2vnBiw5sCU41eJPjMDB88V5calpLwUC8Mg",)"
    R"("y":"u-cCdwlJdVNmp8wmUU0IoB5XKhR7o9sRXPZRE4XroKM"})";
constexpr std::string_view kFixedKeyThumbprint = "r_IIIGwvwetLkNXsthF7zvwTUhFR5vylogbODtCrh6s";

const Key& ECKey() {
  static const Key key = *Key::Generate(KeyType::ECDSA);
  return key;
}
const Key& RSAKey() {
  static const Key key = *Key::Generate(KeyType::RSA);
  return key;
}

// The string value of a member, for the flat JSON objects produced here (no escapes inside).
std::optional<std::string> Member(std::string_view json, std::string_view name) {
  std::string key = "\"" + std::string(name) + "\":\"";
  size_t at = json.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  at += key.size();
  size_t end = json.find('"', at);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(json.substr(at, end - at));
}

std::string SHA256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr), 1);
  return std::string(reinterpret_cast<char*>(digest), len);
}

std::string ToPEM(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  EXPECT_EQ(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

// Rebuilds the public key from the JWK's coordinates, which must be 32 bytes each.
PkeyPtr PublicKeyFromJWK(std::string_view jwk) {
  auto x = FromBase64URL(Member(jwk, "x").value_or("!"));
  auto y = FromBase64URL(Member(jwk, "y").value_or("!"));
  if (!x || !y || x->size() != 32 || y->size() != 32) return nullptr;
  std::string point = "\x04" + *x + *y;
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end(),
  };
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return nullptr;
  }
  return PkeyPtr(key);
}

// ES256 verification of a raw r||s signature, through its DER form as OpenSSL wants it.
bool VerifyES256(EVP_PKEY* key, std::string_view input, std::string_view raw) {
  if (raw.size() != 64) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  EcdsaSigPtr sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(bytes, 32, nullptr);
  BIGNUM* s = BN_bin2bn(bytes + 32, 32, nullptr);
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  unsigned char* der = nullptr;
  int derLen = i2d_ECDSA_SIG(sig.get(), &der);
  if (derLen <= 0) return false;
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(
      der, [](unsigned char* p) { OPENSSL_free(p); });
  MdCtxPtr ctx(EVP_MD_CTX_new());
  return EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), der, static_cast<size_t>(derLen),
                          reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
}

std::string MakeCertificate(EVP_PKEY* key, const std::vector<std::string>& names,
                            std::time_t notBefore, std::time_t notAfter) {
  X509Ptr cert(X509_new());
  EXPECT_EQ(X509_set_version(cert.get(), X509_VERSION_3), 1);
  EXPECT_EQ(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1), 1);
  EXPECT_NE(ASN1_TIME_set(X509_getm_notBefore(cert.get()), notBefore), nullptr);
  EXPECT_NE(ASN1_TIME_set(X509_getm_notAfter(cert.get()), notAfter), nullptr);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  EXPECT_EQ(X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(names[0].data()), -1,
                                       -1, 0),
            1);
  EXPECT_EQ(X509_set_issuer_name(cert.get(), subject), 1);
  std::string san;
  for (const auto& name : names) san += (san.empty() ? "DNS:" : ",DNS:") + name;
  // The other kinds of name must not show up among the DNS names.
  san += ",IP:192.0.2.1,email:ops@example.com";
  Owned<X509_EXTENSION, X509_EXTENSION_free> ext(
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str()));
  EXPECT_TRUE(ext);
  EXPECT_EQ(X509_add_ext(cert.get(), ext.get(), -1), 1);
  EXPECT_EQ(X509_set_pubkey(cert.get(), key), 1);
  EXPECT_GT(X509_sign(cert.get(), key, EVP_sha256()), 0);
  BioPtr bio(BIO_new(BIO_s_mem()));
  EXPECT_EQ(PEM_write_bio_X509(bio.get(), cert.get()), 1);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

TEST(Base64URL, Table) {
  const std::pair<std::string, std::string> rows[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {std::string("\0", 1), "AA"},
      {"\xfb\xff", "-_8"},
      {"\xff\xff\xff", "____"},
      {"\xf8\x3e", "-D4"},
  };
  for (const auto& [bytes, want] : rows) {
    EXPECT_EQ(Base64URL(bytes), want) << want;
  }
}

TEST(AcmeKey, GenerateAndPEMRoundTrip) {
  for (KeyType type : {KeyType::ECDSA, KeyType::RSA}) {
    const Key& key = type == KeyType::ECDSA ? ECKey() : RSAKey();
    SCOPED_TRACE(type == KeyType::ECDSA ? "ECDSA" : "RSA");
    EXPECT_EQ(key.Type(), type);
    if (type == KeyType::ECDSA) {
      char group[64];
      ASSERT_EQ(EVP_PKEY_get_group_name(key.get(), group, sizeof group, nullptr), 1);
      EXPECT_STREQ(group, "prime256v1");
    } else {
      EXPECT_TRUE(EVP_PKEY_is_a(key.get(), "RSA"));
      EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
    }
    std::string pem = key.PEM();
    EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << pem;
    auto back = Key::FromPEM(pem);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(back->Type(), type);
    EXPECT_EQ(EVP_PKEY_eq(back->get(), key.get()), 1);
    EXPECT_EQ(back->PEM(), pem);
    EXPECT_EQ(ERR_peek_error(), 0u) << "OpenSSL error queue left dirty";
  }
}

TEST(AcmeKey, FromPEMRejects) {
  PkeyPtr p384(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp384r1"));
  ASSERT_TRUE(p384);
  std::string encrypted;
  {
    BioPtr bio(BIO_new(BIO_s_mem()));
    char pass[] = "secret";
    ASSERT_EQ(PEM_write_bio_PKCS8PrivateKey(bio.get(), ECKey().get(), EVP_aes_128_cbc(), pass,
                                            sizeof pass - 1, nullptr, nullptr),
              1);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    encrypted.assign(data, static_cast<size_t>(size));
  }
  std::string cert = MakeCertificate(ECKey().get(), {"a.example"}, 0, 86400);
  const std::pair<std::string, std::string> rows[] = {
      {"empty", ""},
      {"garbage", "not a key"},
      {"truncated", std::string(kFixedKeyPEM.substr(0, 80))},
      {"certificate", cert},
      {"P-384", ToPEM(p384.get())},
      // Must fail rather than ask for a passphrase on the terminal.
      {"encrypted", encrypted},
  };
  for (const auto& [what, pem] : rows) {
    SCOPED_TRACE(what);
    auto key = Key::FromPEM(pem);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().Kind(), ErrorKind::Invalid) << key.error().Message();
    EXPECT_EQ(ERR_peek_error(), 0u) << "OpenSSL error queue left dirty";
  }
}

TEST(JWK, FixedKeyKnownAnswer) {
  auto key = Key::FromPEM(kFixedKeyPEM);
  ASSERT_TRUE(key.ok()) << key.error().Message();
  EXPECT_EQ(key->Type(), KeyType::ECDSA);
  auto again = Key::FromPEM(key->PEM());
  ASSERT_TRUE(again.ok()) << again.error().Message();
  for (const Key* k : {&*key, &*again}) {
    auto jwk = JWK(*k);
    ASSERT_TRUE(jwk.ok()) << jwk.error().Message();
    EXPECT_EQ(*jwk, kFixedKeyJWK);
    auto thumbprint = Thumbprint(*k);
    ASSERT_TRUE(thumbprint.ok()) << thumbprint.error().Message();
    EXPECT_EQ(*thumbprint, kFixedKeyThumbprint);
  }
}

TEST(JWK, RebuildsKeyAndThumbprintIsItsHash) {
  auto jwk = JWK(ECKey());
  ASSERT_TRUE(jwk.ok()) << jwk.error().Message();
  EXPECT_TRUE(jwk->starts_with(R"({"crv":"P-256","kty":"EC","x":")")) << *jwk;
  EXPECT_EQ(jwk->find_first_of(" \n"), std::string::npos) << *jwk;
  PkeyPtr rebuilt = PublicKeyFromJWK(*jwk);
  ASSERT_TRUE(rebuilt) << "bad coordinates in " << *jwk;
  EXPECT_EQ(EVP_PKEY_eq(rebuilt.get(), ECKey().get()), 1);

  auto thumbprint = Thumbprint(ECKey());
  ASSERT_TRUE(thumbprint.ok()) << thumbprint.error().Message();
  EXPECT_EQ(*thumbprint, Base64URL(SHA256(*jwk)));
  auto reloaded = Key::FromPEM(ECKey().PEM());
  ASSERT_TRUE(reloaded.ok()) << reloaded.error().Message();
  auto again = Thumbprint(*reloaded);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(*again, *thumbprint);
}

TEST(JWK, AccountKeyMustBeP256) {
  EXPECT_FALSE(JWK(RSAKey()).ok());
  EXPECT_FALSE(Thumbprint(RSAKey()).ok());
  EXPECT_FALSE(SignJWS(RSAKey(), "", "n", "https://ca.example/new-acct", "{}").ok());
  EXPECT_FALSE(
      SignJWS(RSAKey(), "https://ca.example/acct/1", "n", "https://ca.example/x", "").ok());
}

TEST(JWS, SignaturesVerify) {
  const std::string jwk = *JWK(ECKey());
  struct Row {
    std::string kid, nonce, url, payload, wantHeader;
  };
  const Row rows[] = {
      {"", "nonce-A_1", "https://ca.example/new-acct", R"({"termsOfServiceAgreed":true})",
       R"({"alg":"ES256","jwk":)" + jwk +
           R"(,"nonce":"nonce-A_1","url":"https://ca.example/new-acct"})"},
      {"https://ca.example/acct/7", "n2", "https://ca.example/new-order",
       R"({"identifiers":[{"type":"dns","value":"a.example"}]})",
       R"({"alg":"ES256","kid":"https://ca.example/acct/7","nonce":"n2",)"
       R"("url":"https://ca.example/new-order"})"},
      // POST-as-GET.
      {"https://ca.example/acct/7", "n3", "https://ca.example/order/1", "",
       R"({"alg":"ES256","kid":"https://ca.example/acct/7","nonce":"n3",)"
       R"("url":"https://ca.example/order/1"})"},
      // Values from the server must not break out of their strings.
      {"k\"\\", "n\n", "https://ca.example/a\"b", "",
       R"({"alg":"ES256","kid":"k\"\\","nonce":"n\u000a","url":"https://ca.example/a\"b"})"},
  };
  PkeyPtr fromJWK = PublicKeyFromJWK(jwk);
  ASSERT_TRUE(fromJWK);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.wantHeader);
    auto jws = SignJWS(ECKey(), row.kid, row.nonce, row.url, row.payload);
    ASSERT_TRUE(jws.ok()) << jws.error().Message();
    auto protected64 = Member(*jws, "protected");
    auto payload64 = Member(*jws, "payload");
    auto signature64 = Member(*jws, "signature");
    ASSERT_TRUE(protected64 && payload64 && signature64) << *jws;
    EXPECT_EQ(*jws, R"({"protected":")" + *protected64 + R"(","payload":")" + *payload64 +
                        R"(","signature":")" + *signature64 + R"("})");
    EXPECT_EQ(FromBase64URL(*protected64), row.wantHeader);
    EXPECT_EQ(FromBase64URL(*payload64), row.payload);
    if (row.payload.empty()) {
      EXPECT_NE(jws->find(R"("payload":"")"), std::string::npos);
    }
    auto signature = FromBase64URL(*signature64);
    ASSERT_TRUE(signature);
    EXPECT_EQ(signature->size(), 64u);
    std::string input = *protected64 + "." + *payload64;
    EXPECT_TRUE(VerifyES256(fromJWK.get(), input, *signature));
    EXPECT_FALSE(VerifyES256(fromJWK.get(), input + "x", *signature));
  }
}

// About one signature in 128 has an r or s shorter than 32 bytes; these must be padded, not
// shortened. A thousand tries meet one with near certainty.
TEST(JWS, SignatureIntegersKeepLeadingZeros) {
  PkeyPtr fromJWK = PublicKeyFromJWK(*JWK(ECKey()));
  ASSERT_TRUE(fromJWK);
  for (int i = 0; i < 1000; ++i) {
    auto jws = SignJWS(ECKey(), "k", "n", "u", "");
    ASSERT_TRUE(jws.ok()) << jws.error().Message();
    auto signature = FromBase64URL(Member(*jws, "signature").value_or("!"));
    ASSERT_TRUE(signature && signature->size() == 64) << *jws;
    ASSERT_TRUE(VerifyES256(fromJWK.get(), *Member(*jws, "protected") + ".", *signature)) << *jws;
  }
}

TEST(CSR, NamesTheHostAndVerifies) {
  const std::string longName = std::string(60, 'a') + ".example.com";
  struct Row {
    KeyType type;
    std::string name;
    bool wantCN;
  };
  const Row rows[] = {
      {KeyType::ECDSA, "www.example.com", true},
      {KeyType::RSA, "www.example.com", true},
      // Longer than a commonName may be: the name is only in the subjectAltName.
      {KeyType::ECDSA, longName, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Key& key = row.type == KeyType::ECDSA ? ECKey() : RSAKey();
    auto der = MakeCSR(key, row.name);
    ASSERT_TRUE(der.ok()) << der.error().Message();
    const auto* p = reinterpret_cast<const unsigned char*>(der->data());
    ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der->size())));
    ASSERT_TRUE(req);
    EXPECT_EQ(p, reinterpret_cast<const unsigned char*>(der->data()) + der->size());

    EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
    EXPECT_EQ(X509_REQ_verify(req.get(), pub), 1);
    EXPECT_EQ(EVP_PKEY_eq(pub, key.get()), 1);
    if (row.type == KeyType::ECDSA) {
      char group[64];
      ASSERT_EQ(EVP_PKEY_get_group_name(pub, group, sizeof group, nullptr), 1);
      EXPECT_STREQ(group, "prime256v1");
    } else {
      EXPECT_TRUE(EVP_PKEY_is_a(pub, "RSA"));
      EXPECT_EQ(EVP_PKEY_get_bits(pub), 2048);
    }

    X509_NAME* subject = X509_REQ_get_subject_name(req.get());
    char cn[256] = "";
    int cnLen = X509_NAME_get_text_by_NID(subject, NID_commonName, cn, sizeof cn);
    if (row.wantCN) {
      EXPECT_EQ(std::string(cn, cnLen > 0 ? cnLen : 0), row.name);
      EXPECT_EQ(X509_NAME_entry_count(subject), 1);
    } else {
      EXPECT_EQ(X509_NAME_entry_count(subject), 0);
    }

    ExtensionsPtr exts(X509_REQ_get_extensions(req.get()));
    ASSERT_TRUE(exts);
    GeneralNamesPtr names(static_cast<GENERAL_NAMES*>(
        X509V3_get_d2i(exts.get(), NID_subject_alt_name, nullptr, nullptr)));
    ASSERT_TRUE(names);
    ASSERT_EQ(sk_GENERAL_NAME_num(names.get()), 1);
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), 0);
    ASSERT_EQ(gn->type, GEN_DNS);
    const ASN1_STRING* dns = gn->d.dNSName;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                          static_cast<size_t>(ASN1_STRING_length(dns))),
              row.name);
  }
}

TEST(CSR, RejectsNamesThatAreNoHostNames) {
  for (std::string_view name : {"", "a b.example", "a.example\n", "\xc3\xa9.example"}) {
    SCOPED_TRACE(name);
    auto der = MakeCSR(ECKey(), name);
    ASSERT_FALSE(der.ok());
    EXPECT_EQ(der.error().Kind(), ErrorKind::Invalid);
  }
}

TEST(InspectChain, ReadsTheLeaf) {
  // notAfter lies after 2049, where certificates switch to GeneralizedTime.
  const std::time_t notBefore = 1700000000, notAfter = 2524611661;
  PkeyPtr issuerKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  ASSERT_TRUE(issuerKey);
  for (KeyType type : {KeyType::ECDSA, KeyType::RSA}) {
    const Key& key = type == KeyType::ECDSA ? ECKey() : RSAKey();
    std::string chain =
        MakeCertificate(key.get(), {"a.example", "*.b.example"}, notBefore, notAfter) +
        MakeCertificate(issuerKey.get(), {"ca.example"}, 0, 86400);
    auto info = InspectChain(chain, key);
    ASSERT_TRUE(info.ok()) << info.error().Message();
    EXPECT_EQ(info->notBefore, notBefore);
    EXPECT_EQ(info->notAfter, notAfter);
    EXPECT_EQ(info->dnsNames, (std::vector<std::string>{"a.example", "*.b.example"}));
  }
}

TEST(InspectChain, Errors) {
  std::string cert = MakeCertificate(ECKey().get(), {"a.example"}, 0, 86400);
  const std::pair<std::string, std::string> rows[] = {
      {"other key", MakeCertificate(RSAKey().get(), {"a.example"}, 0, 86400)},
      {"empty", ""},
      {"garbage", "garbage"},
      {"key only", ECKey().PEM()},
      {"truncated", cert.substr(0, cert.size() / 2)},
  };
  for (const auto& [what, pem] : rows) {
    SCOPED_TRACE(what);
    auto info = InspectChain(pem, ECKey());
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error().Kind(), ErrorKind::Invalid) << info.error().Message();
    EXPECT_EQ(ERR_peek_error(), 0u) << "OpenSSL error queue left dirty";
  }
}

}  // namespace
}  // namespace vyn::acme
