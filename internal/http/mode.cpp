/*
 * Maps a mode name to its Mode by exact, case-sensitive match, with empty text meaning release.
 */
#include "http/mode.hpp"

namespace vyn::http {

Result<Mode> ParseMode(std::string_view s) {
  if (s.empty() || s == "release") return Mode::Release;
  if (s == "debug") return Mode::Debug;
  if (s == "test") return Mode::Test;
  return Error(std::string(kModeEnv) + " mode unknown: " + std::string(s) +
               " (available modes: debug release test)");
}

}  // namespace vyn::http
