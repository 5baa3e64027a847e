// The .env parser. Expansion stays within its documented bounds, and the assignments it reads,
// written back as single-quoted literals, read back as the same assignments in the same order.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/config/config.hpp"
#include "check.hpp"

namespace {

constexpr std::size_t kMaxValue = std::size_t{1} << 20;
constexpr std::size_t kMaxExpanded = std::size_t{16} << 20;

// A single-quoted value is taken literally up to the first quote that no backslash precedes,
// and CR LF is folded before anything is read: such values have no single-quoted form.
bool literalForm(const std::string& value) {
  return value.find('\'') == std::string::npos && !value.ends_with('\\') &&
         value.find("\r\n") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = vyn::config::ParseEnv(text);
  if (!parsed) return 0;

  std::size_t total = 0;
  std::string written;
  bool writable = true;
  for (const auto& [name, value] : *parsed) {
    FUZZ_CHECK(value.size() <= kMaxValue);
    total += value.size();
    writable = writable && literalForm(value);
    // "export " in front keeps a name that itself begins with "export" and a blank whole.
    written += "export " + name + "='" + value + "'\n";
  }
  // Single-quoted values are not expanded and do not count towards the bound; they are at most
  // as long as the text itself.
  FUZZ_CHECK(total <= kMaxExpanded + size);
  if (!writable) return 0;

  auto again = vyn::config::ParseEnv(written);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == *parsed);
  return 0;
}
