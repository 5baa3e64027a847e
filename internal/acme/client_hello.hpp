#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acme/crypto.hpp"

namespace vyn::acme {

// What a TLS client hello says that the choice of a certificate depends on. Read from the
// connection's first bytes (peeked) before OpenSSL sees them, so that obtaining a certificate
// can wait without holding up the event loop.
struct ClientHello {
  std::optional<std::string> serverName;  // host_name of server_name, as sent
  std::vector<std::uint16_t> cipherSuites;
  bool hasSignatureAlgorithms = false;
  std::vector<std::uint16_t> signatureSchemes;
  bool hasSupportedGroups = false;
  std::vector<std::uint16_t> groups;
  bool hasALPN = false;
  std::vector<std::string> alpn;
  std::uint16_t legacyVersion = 0;               // 0x0303 for TLS 1.2 and later
  std::vector<std::uint16_t> supportedVersions;  // the TLS 1.3 extension, if sent
};

enum class HelloStatus {
  NeedMore,      // the bytes end before the hello does
  Ok,            // out is filled
  NotHandshake,  // the first record is no TLS handshake (or the hello is malformed)
};

// Parses a client hello from the first bytes of a connection: one or more TLS records of type
// handshake (22) whose fragments together hold the ClientHello message.
HelloStatus ParseClientHello(std::string_view bytes, ClientHello& out);

// Whether the client can speak TLS 1.2 or 1.3, the versions the agent serves: a client that
// cannot is refused before anything is done for it (obtaining a certificate, say).
bool OffersTLS12OrLater(const ClientHello& hello);

// ECDSA when the hello shows ECDSA support: its signature-algorithm list, if it has one, holds
// an ECDSA scheme; its group list, if it has one, holds P-256 (secp256r1, 23); and its cipher
// suites hold an ECDHE-ECDSA suite (TLS 1.3 suites count, as they work with any key). RSA
// otherwise.
KeyType ChooseKeyType(const ClientHello& hello);

}  // namespace vyn::acme
