#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "agent/config/config.hpp"
#include "agent/keys.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/time_source.hpp"
#include "firewall/settings.hpp"
#include "http/mode.hpp"
#include "http/server.hpp"
#include "metrics/agent.hpp"

namespace vyn::agent {

// Timings of the API listener; tests shorten them.
struct ServerTiming {
  std::chrono::milliseconds readTimeout{10000};
  std::chrono::milliseconds writeTimeout{30000};
  std::chrono::milliseconds idleTimeout{60000};
  std::chrono::milliseconds shutdownTimeout{10000};
};

// The engine's settings beyond the Config, read once near the start and handed to the server.
struct ServerSettings {
  http::Mode mode = http::Mode::Release;
  // Event-loop threads; 0 picks one per core (at least two).
  unsigned threads = 0;
  // How long one nft run may take before it is killed.
  std::chrono::milliseconds nftTimeLimit = firewall::kDefaultTimeLimit;
  // Colours in the access log (standard output is a terminal that is not "dumb").
  bool color = false;
  // Memory for request bodies held at once, across all connections.
  std::size_t bodyMemory = http::kDefaultBodyMemory;
  // Connections of all listeners together (ConnectionCap); more wait in the kernel's backlog.
  std::size_t maxConnections = std::numeric_limits<std::size_t>::max();
  ServerTiming timing;
  // The clock of the listener's deadlines and of the graceful stop, and how often each event
  // loop checks deadlines (0: from the timeouts).
  std::shared_ptr<const TimeSource> time = RealTime();
  std::chrono::milliseconds tick{0};
  // The service manager's notification socket (NOTIFY_SOCKET); empty when not run by one.
  std::string notifySocket;
  // How the agent's own log lines are written: plain, or for the journal when standard error
  // is the journal.
  LogStyle logStyle = LogStyle::Plain;
  // Where the sets are kept across reboots (SnapshotKeeper); empty: nowhere.
  std::string snapshotFile;
  // The keys callers may present, which SIGHUP reloads; absent: API_KEY's alone.
  std::shared_ptr<LiveKeys> keys;
  // Where requests, connections and certificates are counted; none when absent.
  std::shared_ptr<metrics::AgentMetrics> metrics;
};

// The variables read besides the Config's: the memory for request bodies (MiB), the event
// loops, and how long one nft run may take (seconds).
inline constexpr std::string_view kBodyMemoryEnv = "VYN_BODY_MEMORY";
inline constexpr std::string_view kThreadsEnv = "VYN_THREADS";
inline constexpr std::string_view kNftTimeLimitEnv = "VYN_NFT_TIME_LIMIT";
inline constexpr std::string_view kSnapshotFileEnv = "VYN_SNAPSHOT_FILE";

// The connections the agent may hold at once with fdLimit descriptors and that many event
// loops: what is left once the descriptors of everything else are set aside, so that a flood of
// connections can delay other clients but never make an nft run fail.
std::size_t ConnectionCap(std::uint64_t fdLimit, unsigned loops);

// Reads VYN_MODE, VYN_THREADS, VYN_BODY_MEMORY, VYN_NFT_TIME_LIMIT, VYN_SNAPSHOT_FILE,
// NOTIFY_SOCKET and TERM. An error names the variable and the value; the agent stops on it with
// status 1.
Result<ServerSettings> ReadServerSettings(const config::Environment& env);

}  // namespace vyn::agent
