#include "agent/auth_header.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cctype>

namespace vyn::agent {

AuthHeader ParseAuthHeader(std::string_view value) {
  AuthHeader h;
  if (value.empty()) return h;
  h.present = true;
  size_t sp = value.find(' ');
  if (sp == std::string_view::npos) return h;
  std::string_view scheme = value.substr(0, sp);
  static constexpr std::string_view kBearer = "bearer";
  if (scheme.size() != kBearer.size()) return h;
  for (size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(scheme[i])) != kBearer[i]) return h;
  }
  h.wellFormed = true;
  h.token = value.substr(sp + 1);
  return h;
}

bool TokenMatches(std::string_view token, std::string_view key) {
  // Digests of equal size make the comparison independent of both lengths.
  unsigned char a[SHA256_DIGEST_LENGTH], b[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), a);
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), b);
  bool same = CRYPTO_memcmp(a, b, sizeof a) == 0;
  return same && token.size() == key.size();
}

}  // namespace vyn::agent
