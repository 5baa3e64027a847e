#include "acme/client_hello.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace vyn::acme {
namespace {

constexpr std::uint8_t kContentHandshake = 22;
constexpr std::uint8_t kHandshakeClientHello = 1;
constexpr std::size_t kRecordHeader = 5;
constexpr std::size_t kHandshakeHeader = 4;
// The largest record any TLS version allows (a TLS 1.2 ciphertext); a hello arrives in plaintext
// records, so anything longer is some other protocol.
constexpr std::size_t kMaxRecordLength = 16384 + 2048;
// Real hellos stay below a few KiB, even with post-quantum key shares and pre-shared keys.
// The bound applies to the connection bytes (record headers included), so that the caller never
// has to peek further than this to get an answer other than NeedMore.
constexpr std::size_t kMaxHelloBytes = 64 * 1024;

constexpr std::uint16_t kExtServerName = 0;
constexpr std::uint16_t kExtSupportedGroups = 10;
constexpr std::uint16_t kExtSignatureAlgorithms = 13;
constexpr std::uint16_t kExtALPN = 16;
constexpr std::uint16_t kExtSupportedVersions = 43;
constexpr std::uint8_t kNameTypeHostName = 0;

constexpr std::uint16_t kGroupSecp256r1 = 23;

// Reads big-endian fields and length-prefixed vectors; every read checks the bounds first and
// fails instead of reading past the end.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  bool Empty() const { return bytes_.empty(); }

  bool U8(std::uint8_t& v) {
    if (bytes_.empty()) return false;
    v = static_cast<std::uint8_t>(bytes_[0]);
    bytes_.remove_prefix(1);
    return true;
  }
  bool U16(std::uint16_t& v) {
    if (bytes_.size() < 2) return false;
    v = static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes_[0]) << 8 |
                                   static_cast<std::uint8_t>(bytes_[1]));
    bytes_.remove_prefix(2);
    return true;
  }
  bool Bytes(std::size_t n, std::string_view& v) {
    if (bytes_.size() < n) return false;
    v = bytes_.substr(0, n);
    bytes_.remove_prefix(n);
    return true;
  }
  bool Vector8(std::string_view& v) {
    std::uint8_t n = 0;
    return U8(n) && Bytes(n, v);
  }
  bool Vector16(std::string_view& v) {
    std::uint16_t n = 0;
    return U16(n) && Bytes(n, v);
  }

 private:
  std::string_view bytes_;
};

// An extension's body must be exactly its structure: trailing bytes would mean this parser and
// OpenSSL might read different things from the same hello.
bool ParseUint16List(std::string_view data, std::vector<std::uint16_t>& out) {
  Reader r(data);
  std::string_view list;
  if (!r.Vector16(list) || !r.Empty() || list.size() % 2 != 0) return false;
  Reader items(list);
  std::uint16_t v = 0;
  while (items.U16(v)) out.push_back(v);
  return true;
}

bool ParseServerName(std::string_view data, std::optional<std::string>& out) {
  Reader r(data);
  std::string_view list;
  if (!r.Vector16(list) || !r.Empty() || list.empty()) return false;
  Reader names(list);
  while (!names.Empty()) {
    std::uint8_t type = 0;
    std::string_view name;
    // host_name is the only name type ever defined; its opaque<1..2^16-1> form is assumed for
    // any other so that it can be skipped.
    if (!names.U8(type) || !names.Vector16(name) || name.empty()) return false;
    if (type != kNameTypeHostName) continue;
    // Two host names would leave the certificate choice and OpenSSL free to disagree.
    if (out) return false;
    out.emplace(name);
  }
  return true;
}

bool ParseALPN(std::string_view data, std::vector<std::string>& out) {
  Reader r(data);
  std::string_view list;
  if (!r.Vector16(list) || !r.Empty()) return false;
  Reader protocols(list);
  while (!protocols.Empty()) {
    std::string_view protocol;
    if (!protocols.Vector8(protocol) || protocol.empty()) return false;
    out.emplace_back(protocol);
  }
  return true;
}

bool ParseExtensions(std::string_view data, ClientHello& hello) {
  Reader r(data);
  std::vector<std::uint16_t> seen;
  while (!r.Empty()) {
    std::uint16_t type = 0;
    std::string_view body;
    if (!r.U16(type) || !r.Vector16(body)) return false;
    seen.push_back(type);
    bool ok = true;
    switch (type) {
      case kExtServerName:
        ok = ParseServerName(body, hello.serverName);
        break;
      case kExtSupportedGroups:
        hello.hasSupportedGroups = true;
        ok = ParseUint16List(body, hello.groups);
        break;
      case kExtSignatureAlgorithms:
        hello.hasSignatureAlgorithms = true;
        ok = ParseUint16List(body, hello.signatureSchemes);
        break;
      case kExtALPN:
        hello.hasALPN = true;
        ok = ParseALPN(body, hello.alpn);
        break;
      case kExtSupportedVersions: {
        Reader versions(body);
        std::string_view list;
        ok = versions.Vector8(list) && versions.Empty() && list.size() % 2 == 0;
        Reader items(list);
        std::uint16_t v = 0;
        while (ok && items.U16(v)) hello.supportedVersions.push_back(v);
        break;
      }
      default:
        break;
    }
    if (!ok) return false;
  }
  // Sorting once keeps a hostile hello of thousands of tiny extensions from costing
  // quadratic time.
  std::sort(seen.begin(), seen.end());
  return std::adjacent_find(seen.begin(), seen.end()) == seen.end();
}

bool ParseBody(std::string_view body, ClientHello& hello) {
  Reader r(body);
  std::uint8_t versionMajor = 0, versionMinor = 0;
  std::string_view random, sessionID, suites, compression;
  if (!r.U8(versionMajor) || !r.U8(versionMinor) || versionMajor != 3) return false;
  hello.legacyVersion = static_cast<std::uint16_t>(versionMajor << 8 | versionMinor);
  if (!r.Bytes(32, random)) return false;
  if (!r.Vector8(sessionID) || sessionID.size() > 32) return false;
  if (!r.Vector16(suites) || suites.empty() || suites.size() % 2 != 0) return false;
  if (!r.Vector8(compression) || compression.empty()) return false;
  Reader suiteReader(suites);
  std::uint16_t suite = 0;
  while (suiteReader.U16(suite)) hello.cipherSuites.push_back(suite);
  // Hellos without extensions end right after the compression methods.
  if (r.Empty()) return true;
  std::string_view extensions;
  if (!r.Vector16(extensions) || !r.Empty()) return false;
  return ParseExtensions(extensions, hello);
}

// Checks as much of a record header as has arrived, so that plain HTTP or any other protocol
// is recognized from its very first bytes.
bool RecordHeaderPrefixFits(std::string_view header) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(header[i]); };
  if (header.size() > 0 && byte(0) != kContentHandshake) return false;
  if (header.size() > 1 && byte(1) != 3) return false;
  if (header.size() > 2 && (byte(2) < 1 || byte(2) > 4)) return false;
  if (header.size() >= kRecordHeader) {
    const std::size_t length = std::size_t{byte(3)} << 8 | byte(4);
    // Empty handshake fragments are forbidden, and allowing them would let a peer stretch the
    // hello out over headers alone.
    if (length == 0 || length > kMaxRecordLength) return false;
  }
  return true;
}

}  // namespace

HelloStatus ParseClientHello(std::string_view bytes, ClientHello& out) {
  // Whatever lies beyond the bound cannot belong to an acceptable hello.
  const bool atBound = bytes.size() >= kMaxHelloBytes;
  bytes = bytes.substr(0, kMaxHelloBytes);
  const HelloStatus needMore = atBound ? HelloStatus::NotHandshake : HelloStatus::NeedMore;

  // A hello in one record is read in place; the fragments of one spread over several records
  // are joined in a copy.
  std::string joined;
  std::string_view message;
  std::size_t wanted = kHandshakeHeader;  // message bytes needed before parsing can go on
  bool headerRead = false;
  std::size_t pos = 0;
  while (true) {
    const std::string_view header = bytes.substr(pos, kRecordHeader);
    if (!RecordHeaderPrefixFits(header)) return HelloStatus::NotHandshake;
    if (header.size() < kRecordHeader) return needMore;
    const std::size_t length = std::size_t{static_cast<std::uint8_t>(header[3])} << 8 |
                               static_cast<std::uint8_t>(header[4]);
    const bool firstRecord = pos == 0;
    pos += kRecordHeader;
    const std::string_view fragment = bytes.substr(pos, length);
    pos += fragment.size();
    if (firstRecord) {
      message = fragment;
    } else {
      if (joined.empty()) joined.assign(message);
      joined.append(fragment);
      message = joined;
    }
    if (!message.empty() && static_cast<std::uint8_t>(message[0]) != kHandshakeClientHello) {
      return HelloStatus::NotHandshake;
    }
    if (!headerRead && message.size() >= kHandshakeHeader) {
      headerRead = true;
      const std::size_t bodyLength = std::size_t{static_cast<std::uint8_t>(message[1])} << 16 |
                                     std::size_t{static_cast<std::uint8_t>(message[2])} << 8 |
                                     static_cast<std::uint8_t>(message[3]);
      // Even in a single record it would end beyond the bound.
      if (kRecordHeader + kHandshakeHeader + bodyLength > kMaxHelloBytes) {
        return HelloStatus::NotHandshake;
      }
      wanted = kHandshakeHeader + bodyLength;
    }
    if (headerRead && message.size() >= wanted) break;
    if (fragment.size() < length) return needMore;
  }

  ClientHello hello;
  if (!ParseBody(message.substr(kHandshakeHeader, wanted - kHandshakeHeader), hello)) {
    return HelloStatus::NotHandshake;
  }
  out = std::move(hello);
  return HelloStatus::Ok;
}

namespace {

// TLS 1.2 encodes a scheme as (hash, signature); signature 3 is ECDSA, and hashes 2..6 are SHA-1
// to SHA-512, which covers ecdsa_sha1 and the TLS 1.3 ecdsa_secp*_sha* code points. MD5 and
// unassigned hash bytes are left out, as OpenSSL would never sign with them.
bool IsECDSAScheme(std::uint16_t scheme) {
  const unsigned hash = scheme >> 8, signature = scheme & 0xFF;
  return signature == 3 && hash >= 2 && hash <= 6;
}

// An ECDHE_ECDSA suite counts when its cipher is AES (CBC, GCM or CCM) or ChaCha20-Poly1305,
// the ciphers current servers enable. A client whose ECDHE_ECDSA suites all use NULL, RC4, 3DES,
// ARIA or Camellia could not use an ECDSA certificate, while its other suites may well work with
// an RSA one. Static ECDH_ECDSA suites need a key-agreement certificate and do not count either.
bool IsECDHEECDSASuite(std::uint16_t suite) {
  switch (suite) {
    case 0xC009:  // AES_128_CBC_SHA
    case 0xC00A:  // AES_256_CBC_SHA
    case 0xC023:  // AES_128_CBC_SHA256
    case 0xC024:  // AES_256_CBC_SHA384
    case 0xC02B:  // AES_128_GCM_SHA256
    case 0xC02C:  // AES_256_GCM_SHA384
    case 0xC0AC:  // AES_128_CCM
    case 0xC0AD:  // AES_256_CCM
    case 0xC0AE:  // AES_128_CCM_8
    case 0xC0AF:  // AES_256_CCM_8
    case 0xCCA9:  // CHACHA20_POLY1305_SHA256
      return true;
    default:
      return false;
  }
}

// TLS 1.3 suites leave authentication to the signature algorithms.
bool IsTLS13Suite(std::uint16_t suite) { return suite >= 0x1301 && suite <= 0x1305; }

}  // namespace

bool OffersTLS12OrLater(const ClientHello& hello) {
  if (hello.supportedVersions.empty()) return hello.legacyVersion >= 0x0303;
  for (std::uint16_t v : hello.supportedVersions) {
    if (v == 0x0303 || v == 0x0304) return true;
  }
  return false;
}

KeyType ChooseKeyType(const ClientHello& hello) {
  // An absent list means the client takes the protocol's defaults, which include ECDSA with
  // SHA-1 and, for groups, any curve.
  const bool schemeFits =
      !hello.hasSignatureAlgorithms ||
      std::any_of(hello.signatureSchemes.begin(), hello.signatureSchemes.end(), IsECDSAScheme);
  const bool groupFits =
      !hello.hasSupportedGroups ||
      std::find(hello.groups.begin(), hello.groups.end(), kGroupSecp256r1) != hello.groups.end();
  const bool suiteFits =
      std::any_of(hello.cipherSuites.begin(), hello.cipherSuites.end(),
                  [](std::uint16_t s) { return IsECDHEECDSASuite(s) || IsTLS13Suite(s); });
  return schemeFits && groupFits && suiteFits ? KeyType::ECDSA : KeyType::RSA;
}

}  // namespace vyn::acme
