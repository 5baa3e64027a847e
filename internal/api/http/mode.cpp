/*
 * Turns an environment variable into a run mode: unset or empty means release, and an unknown
 * word, compared case-sensitively, yields an error.
 */
#include "api/http/mode.hpp"

#include <cstdlib>

namespace vyn::http {

Result<Mode> ModeFromEnv() {
  const char* v = std::getenv(std::string(kModeEnv).c_str());
  std::string_view s = v ? v : "";
  if (s.empty() || s == "release") return Mode::Release;
  if (s == "debug") return Mode::Debug;
  if (s == "test") return Mode::Test;
  return Error(std::string(kModeEnv) + " mode unknown: " + std::string(s) +
               " (available modes: debug release test)");
}

}  // namespace vyn::http
