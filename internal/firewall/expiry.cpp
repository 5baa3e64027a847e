/*
 * Checks a request's timeout and renders it for an nft element; an empty optional means a
 * permanent block in both directions.
 */
#include "firewall/expiry.hpp"

namespace vyn::firewall {

Result<std::optional<std::int64_t>> ParseTimeout(const json::RawMember& member) {
  // Absence is a success without a value, unlike a member that is present but unusable, which
  // fails below.
  if (!member.present()) return std::optional<std::int64_t>{};
  std::optional<std::int64_t> seconds = member.Integer();
  if (!seconds || *seconds < 1 || *seconds > kMaxTimeout) {
    return Error(
        "timeout must be a whole number of seconds from 1 to " + std::to_string(kMaxTimeout),
        ErrorKind::Invalid);
  }
  return seconds;
}

std::string TimeoutSuffix(std::optional<std::int64_t> seconds) {
  if (!seconds) return {};
  return " timeout " + std::to_string(*seconds) + "s";
}

}  // namespace vyn::firewall
