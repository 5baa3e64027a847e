#include "firewall/settings.hpp"

#include <charconv>

#include "common/quote.hpp"

namespace vyn::firewall {

Result<std::chrono::milliseconds> ParseTimeLimit(std::string_view value) {
  if (value.empty()) return std::chrono::milliseconds(kDefaultTimeLimit);
  constexpr long kMax = 86400;
  long seconds = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (ec != std::errc() || end != value.data() + value.size() || seconds < 1 || seconds > kMax) {
    return Error(std::string(kTimeLimitEnv) + " must be a number of seconds from 1 to " +
                 std::to_string(kMax) + ": " + QuoteText(value));
  }
  return std::chrono::milliseconds(std::chrono::seconds(seconds));
}

}  // namespace vyn::firewall
