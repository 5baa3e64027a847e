/*
 * Parses a counted setting and answers bad text with a single message for whatever was wrong.
 */
#include "base/setting.hpp"

#include <charconv>
#include <string>

#include "base/quote.hpp"

namespace vyn {

Result<std::uint64_t> ParseCountSetting(std::string_view name, std::string_view value,
                                        std::string_view unit, std::uint64_t max) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // "8x" leaves end before the end of the text; "-1", an empty text or a number beyond 64 bits
  // sets ec.
  if (ec != std::errc() || end != value.data() + value.size() || n < 1 || n > max) {
    return Error(std::string(name) + " must be a number of " + std::string(unit) + " from 1 to " +
                 std::to_string(max) + ": " + QuoteText(value));
  }
  return n;
}

}  // namespace vyn
