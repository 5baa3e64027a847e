/*
 * Turns the time limit setting's text into milliseconds: empty text gives the default, a count of
 * 90 gives 90000 ms, and a parse error is passed on.
 */
#include "firewall/settings.hpp"

#include "base/setting.hpp"

namespace vyn::firewall {

Result<std::chrono::milliseconds> ParseTimeLimit(std::string_view value) {
  if (value.empty()) return std::chrono::milliseconds(kDefaultTimeLimit);
  auto seconds = ParseCountSetting(kTimeLimitEnv, value, "seconds", 86400);
  if (!seconds) return seconds.error();
  return std::chrono::milliseconds(std::chrono::seconds(*seconds));
}

}  // namespace vyn::firewall
