/*
 * Turns environment variables into server settings, returning the first parse error in place of a
 * partly filled result.
 */
#include "api/settings.hpp"

#include <unistd.h>

#include "api/http/access_log.hpp"
#include "api/http/io_pool.hpp"
#include "common/setting.hpp"

namespace vyn::api {

namespace {

// In MiB: 2^20 of them make 2^40 bytes, which a 64-bit size_t holds after the shift below.
constexpr std::size_t kMaxBodyMemoryMiB = 1 << 20;

Result<std::size_t> parseBodyMemory(std::string_view s) {
  // Unset or empty means 256 MiB, or 268435456 bytes; a setting of 512 gives 536870912.
  if (s.empty()) return std::size_t{256} << 20;
  auto mib = ParseCountSetting(kBodyMemoryEnv, s, "MiB", kMaxBodyMemoryMiB);
  if (!mib) return mib.error();
  return static_cast<std::size_t>(*mib) << 20;
}

}  // namespace

Result<ServerSettings> ReadServerSettings(const config::Environment& env) {
  ServerSettings s;
  auto mode = http::ParseMode(env.Get(http::kModeEnv));
  if (!mode) return mode.error();
  s.mode = *mode;
  auto threads = http::ParseThreads(env.Get(http::kThreadsEnv));
  if (!threads) return threads.error();
  s.threads = *threads;
  auto memory = parseBodyMemory(env.Get(kBodyMemoryEnv));
  if (!memory) return memory.error();
  s.bodyMemory = *memory;
  s.color = http::UseColor(STDOUT_FILENO, env.Get("TERM"));
  s.notifySocket = env.Get("NOTIFY_SOCKET");
  return s;
}

}  // namespace vyn::api
