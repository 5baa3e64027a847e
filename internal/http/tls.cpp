#include "http/tls.hpp"

#include <openssl/x509v3.h>

#include <ctime>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace vyn::http {

namespace asio = boost::asio;

// TLS 1.2 at least, and for TLS 1.2 only forward-secret AEAD suites: the four of the
// automatic-certificate mode. TLS 1.3 keeps the library's suites, all of which qualify.
constexpr const char* kTls12Suites =
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256";

// Elliptic-curve key exchange only, cheapest first. The library's defaults add the
// finite-field groups of TLS 1.3, and a client that offers nothing else makes each handshake
// cost dozens of times the work of X25519, before anyone has been authenticated.
constexpr const char* kKeyExchangeGroups = "X25519:P-256:P-384";

TlsServer::TlsServer(std::vector<std::string> alpn)
    : ctx_(asio::ssl::context::tls_server), alpn_(std::move(alpn)) {
  SSL_CTX* ctx = ctx_.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(ctx, kTls12Suites);
  SSL_CTX_set1_groups_list(ctx, kKeyExchangeGroups);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_alpn_select_cb(ctx, &TlsServer::selectProtocol, this);
}

int TlsServer::selectProtocol(SSL*, const unsigned char** out, unsigned char* outlen,
                              const unsigned char* in, unsigned int inlen, void* arg) {
  const auto& self = *static_cast<const TlsServer*>(arg);
  for (const auto& p : self.alpn_) {
    for (unsigned i = 0; i < inlen;) {
      unsigned len = in[i];
      if (i + 1 + len > inlen) break;
      if (len == p.size() && std::equal(p.begin(), p.end(), in + i + 1)) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// The files are checked first, so the agent's own errors name the file rather than a
// library's internal state.
namespace {

std::optional<ServedCertificate> describe(X509* cert) {
  if (!cert) return std::nullopt;
  ServedCertificate served;
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) == 1) served.notAfter = timegm(&tm);
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names) && served.name.empty(); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type == GEN_DNS) {
      served.name.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                         ASN1_STRING_length(name->d.dNSName));
    }
  }
  GENERAL_NAMES_free(names);
  if (served.name.empty()) {
    char cn[256] = {};
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn) > 0) {
      served.name = cn;
    }
  }
  EVP_PKEY* key = X509_get0_pubkey(cert);
  int type = key ? EVP_PKEY_get_base_id(key) : 0;
  served.keyType = type == EVP_PKEY_EC ? "ecdsa" : type == EVP_PKEY_RSA ? "rsa" : "other";
  return served;
}

}  // namespace

Status TlsServer::RequireClientCertificates(const std::string& caFile) {
  SSL_CTX* ctx = ctx_.native_handle();
  if (SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1) {
    return Error("tls: failed to load client CA file " + caFile);
  }
  // The names clients are told to pick their certificate by.
  STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(caFile.c_str());
  if (!names) return Error("tls: no CA certificate in client CA file " + caFile);
  SSL_CTX_set_client_CA_list(ctx, names);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return std::nullopt;
}

Status TlsServer::LoadFiles(const std::string& certFile, const std::string& keyFile) {
  for (const auto& f : {certFile, keyFile}) {
    std::ifstream in(f);
    if (!in) return Error("open " + f + ": " + std::string(std::strerror(errno)));
  }
  boost::system::error_code ec;
  ctx_.use_certificate_chain_file(certFile, ec);
  if (ec) return Error("tls: failed to load certificate " + certFile + ": " + ec.message());
  ctx_.use_private_key_file(keyFile, asio::ssl::context::pem, ec);
  if (ec) return Error("tls: failed to load private key " + keyFile + ": " + ec.message());
  if (SSL_CTX_check_private_key(ctx_.native_handle()) != 1) {
    return Error("tls: private key does not match public key");
  }
  loaded_ = describe(SSL_CTX_get0_certificate(ctx_.native_handle()));
  return std::nullopt;
}

}  // namespace vyn::http
