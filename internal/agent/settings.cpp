#include "agent/settings.hpp"

#include <unistd.h>

#include "base/setting.hpp"
#include "firewall/settings.hpp"
#include "http/access_log.hpp"
#include "http/io_pool.hpp"

namespace vyn::agent {

namespace {

constexpr std::size_t kMaxBodyMemoryMiB = 1 << 20;

// Descriptors kept from connections: the standard streams, both listeners, the signal pipe, up
// to four nft runs at once with two pipes and a pidfd each, the ACME client's sockets and name
// lookups, the certificate cache's files and the service manager's socket, with room to spare
// for what libraries open on their own.
constexpr std::uint64_t kReservedDescriptors = 128;
// Each event loop's epoll instance, its wake-up eventfd and its timerfd.
constexpr std::uint64_t kDescriptorsPerLoop = 3;
// A limit too low for the reserve still serves a few clients rather than none.
constexpr std::uint64_t kFewestConnections = 16;

Result<http::Mode> parseMode(std::string_view s) {
  if (s.empty() || s == "release") return http::Mode::Release;
  if (s == "debug") return http::Mode::Debug;
  if (s == "test") return http::Mode::Test;
  return Error(std::string(http::kModeEnv) + " mode unknown: " + std::string(s) +
               " (available modes: debug release test)");
}

Result<unsigned> parseThreads(std::string_view s) {
  if (s.empty()) return 0u;
  auto n = ParseCountSetting(kThreadsEnv, s, "threads", http::kMaxThreads);
  if (!n) return n.error();
  return static_cast<unsigned>(*n);
}

Result<std::chrono::milliseconds> parseTimeLimit(std::string_view s) {
  if (s.empty()) return std::chrono::milliseconds(firewall::kDefaultTimeLimit);
  auto seconds = ParseCountSetting(kNftTimeLimitEnv, s, "seconds", 86400);
  if (!seconds) return seconds.error();
  return std::chrono::milliseconds(std::chrono::seconds(*seconds));
}

Result<std::size_t> parseBodyMemory(std::string_view s) {
  if (s.empty()) return http::kDefaultBodyMemory;
  auto mib = ParseCountSetting(kBodyMemoryEnv, s, "MiB", kMaxBodyMemoryMiB);
  if (!mib) return mib.error();
  return static_cast<std::size_t>(*mib) << 20;
}

}  // namespace

std::size_t ConnectionCap(std::uint64_t fdLimit, unsigned loops) {
  const std::uint64_t reserved = kReservedDescriptors + kDescriptorsPerLoop * loops;
  if (fdLimit < reserved + kFewestConnections) return kFewestConnections;
  return static_cast<std::size_t>(fdLimit - reserved);
}

Result<ServerSettings> ReadServerSettings(const config::Environment& env) {
  ServerSettings s;
  auto mode = parseMode(env.Get(http::kModeEnv));
  if (!mode) return mode.error();
  s.mode = *mode;
  auto threads = parseThreads(env.Get(kThreadsEnv));
  if (!threads) return threads.error();
  s.threads = *threads;
  auto memory = parseBodyMemory(env.Get(kBodyMemoryEnv));
  if (!memory) return memory.error();
  s.bodyMemory = *memory;
  auto nftTimeLimit = parseTimeLimit(env.Get(kNftTimeLimitEnv));
  if (!nftTimeLimit) return nftTimeLimit.error();
  s.nftTimeLimit = *nftTimeLimit;
  s.color = http::UseColor(STDOUT_FILENO, env.Get("TERM"));
  s.notifySocket = env.Get("NOTIFY_SOCKET");
  s.snapshotFile = env.Get(kSnapshotFileEnv);
  return s;
}

}  // namespace vyn::agent
