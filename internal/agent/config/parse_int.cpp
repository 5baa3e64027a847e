#include <cstdint>
#include <limits>

#include "agent/config/config.hpp"
#include "base/quote.hpp"

namespace vyn::config {

namespace {

Error NumError(std::string_view text, const char* reason) {
  return Error("parsing " + QuoteText(text) + ": " + reason);
}

}  // namespace

Result<std::int64_t> ParseInt(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // The whole text is checked for form before its size, so a long text with a stray character
  // is reported as bad syntax rather than as out of range.
  if (digits.empty()) return NumError(text, "invalid syntax");
  for (char c : digits) {
    if (c < '0' || c > '9') return NumError(text, "invalid syntax");
  }

  // The magnitude is gathered unsigned so that the most negative value fits as well.
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  std::uint64_t magnitude = 0;
  for (char c : digits) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (limit - d) / 10) return NumError(text, "value out of range");
    magnitude = magnitude * 10 + d;
  }
  return negative ? static_cast<std::int64_t>(~magnitude + 1)
                  : static_cast<std::int64_t>(magnitude);
}

}  // namespace vyn::config
