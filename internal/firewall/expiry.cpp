#include "firewall/expiry.hpp"

#include <charconv>

namespace vyn::firewall {

Result<std::optional<std::int64_t>> ParseTimeout(const json::RawMember& member) {
  if (!member.present()) return std::optional<std::int64_t>{};
  std::int64_t seconds = 0;
  const char* end = member.text.data() + member.text.size();
  auto [ptr, ec] = std::from_chars(member.text.data(), end, seconds);
  if (member.text.empty() || ec != std::errc() || ptr != end || seconds < 1 ||
      seconds > kMaxTimeout) {
    return Error(
        "timeout must be a whole number of seconds from 1 to " + std::to_string(kMaxTimeout),
        ErrorKind::Invalid);
  }
  return std::optional<std::int64_t>(seconds);
}

std::string TimeoutSuffix(std::optional<std::int64_t> seconds) {
  if (!seconds) return {};
  return " timeout " + std::to_string(*seconds) + "s";
}

}  // namespace vyn::firewall
