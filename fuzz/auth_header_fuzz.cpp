// The Authorization header as the key check reads it, and the key comparison. The input is
// the header's first value; its first byte also splits it into a token and a key to compare.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/auth_header.hpp"
#include "agent/keys.hpp"
#include "check.hpp"

namespace {

bool bearerScheme(std::string_view value) {
  if (value.size() < 7 || value[6] != ' ') return false;
  for (std::size_t i = 0; i < 6; ++i) {
    if (std::tolower(static_cast<unsigned char>(value[i])) != "bearer"[i]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view value(reinterpret_cast<const char*>(data), size);
  auto h = vyn::agent::ParseAuthHeader(value);
  FUZZ_CHECK(h.present == !value.empty());
  FUZZ_CHECK(h.wellFormed == bearerScheme(value));
  if (h.wellFormed) {
    // The token is a view into the header itself, everything after the first blank.
    FUZZ_CHECK(h.token.data() == value.data() + 7 && h.token.size() == value.size() - 7);
  } else {
    FUZZ_CHECK(h.token.empty());
  }

  if (size == 0) return 0;
  std::size_t cut = data[0] % size;
  std::string_view token = value.substr(1, cut), key = value.substr(1 + cut);
  const vyn::agent::KeyRing ring({{"k", vyn::agent::Scope::Write, vyn::agent::DigestOf(key)}});
  FUZZ_CHECK((ring.Match(token) != nullptr) == (token == key));
  FUZZ_CHECK(ring.Match(key) != nullptr);
  return 0;
}
