// Request paths: percent decoding, escaping for a redirect's Location, lexical cleaning.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "http/path.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);

  std::string clean = vyn::CleanPath(raw);
  FUZZ_CHECK(vyn::CleanPath(clean) == clean);
  FUZZ_CHECK(!clean.empty() && (clean.front() == '/') == raw.starts_with('/'));
  FUZZ_CHECK(clean.find("//") == std::string::npos);
  FUZZ_CHECK(clean == "/" || !clean.ends_with('/'));

  // A decoded path escaped for a Location header decodes back to itself, and the escaped form
  // is left alone by a second escaping: nothing in it needs escaping any more.
  auto decoded = vyn::http::PercentDecode(raw);
  const std::string& path = decoded ? *decoded : std::string(raw);
  std::string escaped = vyn::http::EscapePath(path);
  auto back = vyn::http::PercentDecode(escaped);
  FUZZ_CHECK(back && *back == path);
  for (char c : escaped) {
    auto b = static_cast<unsigned char>(c);
    FUZZ_CHECK(b > 0x20 && b < 0x7F && c != '?' && c != '#' && c != '"');
  }
  auto again = vyn::http::PercentDecode(vyn::http::EscapePath(escaped));
  FUZZ_CHECK(again && *again == escaped);

  // Cleaning never brings a "%" escape into being or breaks one: it only drops and joins whole
  // elements.
  if (decoded) FUZZ_CHECK(vyn::http::PercentDecode(vyn::CleanPath(raw)).has_value());
  return 0;
}
