#pragma once

#include <openssl/evp.h>

#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vyn::acme {

// The two kinds of certificate key: ECDSA on P-256 for clients that can use it, RSA 2048 for
// the others. The account key is always ECDSA P-256.
enum class KeyType { ECDSA, RSA };

// An owned private key.
class Key {
 public:
  static Result<Key> Generate(KeyType type);
  // A PEM private key (PKCS#8, or the traditional EC/RSA forms).
  static Result<Key> FromPEM(std::string_view pem);
  // PKCS#8 PEM.
  std::string PEM() const;
  KeyType Type() const;
  EVP_PKEY* get() const { return key_.get(); }

 private:
  explicit Key(EVP_PKEY* key) : key_(key, &EVP_PKEY_free) {}
  std::shared_ptr<EVP_PKEY> key_;
};

// RFC 4648 base64url without padding.
std::string Base64URL(std::string_view bytes);

// The public JWK of an ECDSA P-256 key, members in lexicographic order and no white space
// ({"crv":"P-256","kty":"EC","x":"...","y":"..."}), as the thumbprint needs it.
Result<std::string> JWK(const Key& accountKey);
// RFC 7638 thumbprint: base64url(SHA-256(JWK)).
Result<std::string> Thumbprint(const Key& accountKey);

// A JWS in flattened JSON serialization ({"protected":...,"payload":...,"signature":...})
// signed with ES256 (raw r||s signature, 64 bytes). The protected header holds alg, then jwk
// (when kid is empty) or kid, then nonce and url. An empty payload is sent as "" (POST-as-GET).
Result<std::string> SignJWS(const Key& accountKey, std::string_view kid, std::string_view nonce,
                            std::string_view url, std::string_view payload);

// A certificate signing request for one DNS name (subject CN and subjectAltName), signed with
// key, in DER.
Result<std::string> MakeCSR(const Key& key, std::string_view name);

// What the agent needs to know of a PEM certificate chain before serving it.
struct ChainInfo {
  std::time_t notBefore = 0;
  std::time_t notAfter = 0;
  std::vector<std::string> dnsNames;  // of the leaf, from subjectAltName
};
// Reads the leaf of a chain and checks that key is its key. An error when the PEM holds no
// certificate or the key does not match.
Result<ChainInfo> InspectChain(std::string_view chainPEM, const Key& key);

// Whether a chain an authority issued may be served for name: it parses, its leaf is for key
// and covers name, it is valid at now, and each certificate is signed by the next one up to
// the last. The error (kind Invalid) says which check failed.
Status CheckIssuedChain(std::string_view chainPEM, const Key& key, std::string_view name,
                        std::time_t now);

// How ACME Renewal Information names a certificate (RFC 9773 4.1): the leaf's authority key
// identifier and its serial number, each base64url, joined by a dot.
Result<std::string> RenewalCertID(std::string_view chainPEM);

}  // namespace vyn::acme
