#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyn::testing {

using SystemTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

enum class KeyKind { ECDSA, RSA };

// A certificate authority of the test's own: a self-signed root (CA:TRUE, subjectKeyIdentifier)
// that signs server certificates (subjectAltName, serverAuth, authorityKeyIdentifier).
class TestCA {
 public:
  explicit TestCA(const std::string& commonName);
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  const std::string& CertPEM() const;

  struct KeyAndChain {
    std::string keyPEM;    // PKCS#8
    std::string leafPEM;   // the leaf alone
    std::string chainPEM;  // the leaf, then this authority
  };
  // A fresh key of kind and a leaf for dnsName with it.
  KeyAndChain NewLeaf(const std::string& dnsName, KeyKind kind, SystemTime notBefore,
                      SystemTime notAfter) const;

  // The key and certificate themselves, for FakeAcme's signing with keys it did not make.
  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The RFC 9773 certificate identifier of a PEM leaf: base64url(authority key identifier) "."
// base64url(serial number octets). Empty when the leaf has no key identifier.
std::string RenewalCertID(const std::string& leafPEM);

// The SHA-256 of a PEM certificate's DER, in hex: tells certificates apart, not their texts.
std::string Fingerprint(const std::string& certPEM);

// An ACME authority (RFC 8555, with RFC 9773 renewal information) on 127.0.0.1, answering over
// HTTPS on a thread of its own. Authorizations are valid at once (nothing is validated); orders
// are for one DNS name; certificates come from its own issuing authority for the name and key
// of the CSR. Every request is counted and every certificate remembered, so that a test can see
// what the client did; the knobs make it misbehave.
class FakeAcme {
 public:
  enum class Leaf {
    Good,
    WrongName,  // for another name than the order's
    WrongKey,   // for a fresh key, not the CSR's
    Expired,
    OneDay,  // valid, but for one day only
  };
  // A renewal window, relative to the moment it is answered.
  struct Window {
    std::chrono::seconds start{0}, end{0};
  };
  struct Knobs {
    Leaf leaf = Leaf::Good;
    std::chrono::hours lifetime{24 * 90};
    bool hugeChain = false;  // 2 MiB: the leaf and the authority, then the authority again
    // An endpoint ("directory", "newOrder", "order", "finalize", ...) whose JSON answers nest
    // 10,000 levels deep, or are 2 MiB long.
    std::string deepJSONAt, hugeJSONAt;
    // An order is processed this long after its finalization, or for ever, and said so with
    // this Retry-After while it is.
    std::chrono::seconds processingFor{0};
    bool processingForever = false;
    std::optional<std::string> retryAfter;
    bool serverError = false;  // 500 to everything
    bool badNonce = false;     // to every signed request
    // Advertised in the directory only when set.
    std::optional<Window> renewalWindow;
    std::chrono::milliseconds delay{0};  // before each answer
  };

  struct Request {
    SteadyTime at;
    std::string endpoint;  // "directory", "newNonce", "newAccount", "newOrder", "authorization",
                           // "challenge", "order", "finalize", "certificate", "account",
                           // "renewalInfo", "unknown"
    std::string method, path;
  };
  struct Certificate {
    SteadyTime at;
    std::string name;       // the order's
    KeyKind kind;           // the CSR's
    std::string csrKeyPEM;  // the CSR's public key
    std::string leafPEM;
    bool good;  // what a client may serve: right name and key, valid now, a sane chain
  };

  FakeAcme();
  explicit FakeAcme(Knobs knobs);
  ~FakeAcme();
  FakeAcme(const FakeAcme&) = delete;
  FakeAcme& operator=(const FakeAcme&) = delete;

  void Set(Knobs knobs);
  std::string DirectoryURL() const;
  // The root of this server's own HTTPS certificate, for the client's trust store.
  const std::string& RootFile() const;
  // The authority that signs its certificates.
  const std::string& IssuerPEM() const;

  std::vector<Request> Requests() const;
  // Requests received in [from, to), all or those of one endpoint.
  std::size_t Count(SteadyTime from, SteadyTime to, std::string_view endpoint = "") const;
  std::vector<Certificate> Issued() const;
  std::vector<std::string> RenewalInfoAsked() const;
  // What the client got wrong in the protocol: nonces, URLs, key ids, payloads.
  std::vector<std::string> Violations() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vyn::testing
