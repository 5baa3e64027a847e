#include <unistd.h>

#include <chrono>
#include <iostream>
#include <iterator>
#include <memory>
#include <string_view>
#include <thread>

#include "agent/config/config.hpp"
#include "agent/handlers.hpp"
#include "agent/keys.hpp"
#include "agent/run_metrics.hpp"
#include "agent/server.hpp"
#include "agent/snapshots.hpp"
#include "agent/startup_check.hpp"
#include "base/fd_limit.hpp"
#include "base/log.hpp"
#include "base/time_source.hpp"
#include "firewall/service.hpp"
#include "firewall/snapshot_keeper.hpp"
#include "http/io_pool.hpp"

namespace {

constexpr const char* kAgentName = "vyn-firewall-agent";
constexpr const char* kAgentVersion = "0.1.1";

// Fewer connections than this at once is worth a line at start: the operator likely meant more.
constexpr std::size_t kFewConnections = 1024;

// Ends the process at once: threads of the event loop may still be running, and nothing is
// buffered (every log line was one write), so there is nothing to tear down.
[[noreturn]] void exitNow(int status) { _exit(status); }

}  // namespace

int main(int argc, char** argv) {
  using namespace vyn;
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "--hash-key") {
    // The key comes on standard input, so that it is in no shell history or process list.
    if (argc != 4) {
      LogPrint(LogLevel::Fatal, "usage: vyn-firewall-agent --hash-key NAME read|write < key");
      exitNow(2);
    }
    std::string key{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
    auto line = agent::KeyLine(argv[2], argv[3], key);
    if (!line) {
      LogPrint(LogLevel::Fatal, "--hash-key: " + line.error().Message());
      exitNow(2);
    }
    std::cout << *line << std::endl;
    exitNow(0);
  }
  const bool restoreSets = command == "--restore-sets";

  // The one source of time; everything below is handed it.
  const std::shared_ptr<const TimeSource> time = RealTime();
  // The one read of the environment; everything below gets its settings as values.
  auto env = config::Environment::FromProcess();
  // Read before the .env file can add to the environment: only systemd knows where standard
  // error goes.
  const LogStyle logStyle = StyleOfFd(env.Get("JOURNAL_STREAM"), STDERR_FILENO);
  Log().SetStyle(logStyle);
  // A missing or broken .env is normal: the environment alone may be complete.
  (void)env.MergeEnvFile(".env");

  if (restoreSets) {
    // Before the network is up, at boot: it needs the agent's own settings, not the API's.
    auto settings = agent::ReadServerSettings(env);
    if (!settings) {
      LogPrint(LogLevel::Fatal, settings.error().Message());
      exitNow(1);
    }
    const firewall::Service service =
        firewall::NewService(env.ChildEnvironment(), settings->nftTimeLimit, time);
    exitNow(agent::RestoreSets(settings->snapshotFile, service, *time));
  }

  auto cfg = config::Load(env, kAgentName, kAgentVersion);
  if (!cfg) {
    LogPrint(LogLevel::Fatal, "FATAL: Failed to load configuration: " + cfg.error().Message());
    exitNow(78);
  }

  auto keys = agent::LoadKeys(cfg->APIKey, cfg->APIKeysFile);
  if (!keys) {
    LogPrint(LogLevel::Fatal, "FATAL: Failed to load configuration: " + keys.error().Message());
    exitNow(78);
  }

  auto settings = agent::ReadServerSettings(env);
  if (!settings) {
    LogPrint(LogLevel::Fatal, settings.error().Message());
    exitNow(1);
  }
  settings->keys = std::make_shared<agent::LiveKeys>(std::move(*keys));
  // Each connection holds a descriptor; the default soft limit (1024) would let a few hundred
  // idle clients starve nft of the pipes it needs.
  const FdLimit fds = RaiseFdLimit();
  settings->maxConnections = agent::ConnectionCap(fds.soft, http::LoopCount(settings->threads));
  settings->logStyle = logStyle;
  settings->time = time;
  if (fds.notRaised || settings->maxConnections < kFewConnections) {
    LogPrint(LogLevel::Warning, "WARNING: open-file limit " + std::to_string(fds.soft) +
                                    (fds.notRaised ? " (" + fds.notRaised->Message() + ")" : "") +
                                    " allows " + std::to_string(settings->maxConnections) +
                                    " connections at once; raise LimitNOFILE (ulimit -n) for more");
  }
  const std::chrono::milliseconds nftTimeLimit = settings->nftTimeLimit;
  const std::string snapshotFile = settings->snapshotFile;
  auto metrics = std::make_shared<metrics::AgentMetrics>(
      kAgentVersion, std::chrono::duration<double>(time->WallNow().time_since_epoch()).count());
  settings->metrics = metrics;
  auto server = agent::NewServer(*cfg, std::move(*settings));
  server->RegisterHealthCheck();

  firewall::Service service = firewall::NewService(env.ChildEnvironment(), nftTimeLimit, time);
  service.Observer = agent::ObserveRuns(*metrics, time);
  std::unique_ptr<firewall::SnapshotKeeper> snapshots;
  if (!snapshotFile.empty()) {
    agent::LoadRestoreRecord(snapshotFile, *metrics);
    snapshots = std::make_unique<firewall::SnapshotKeeper>(service, snapshotFile, time,
                                                           agent::ObserveSnapshots(metrics));
    service.AfterChange = [keeper = snapshots.get()] { keeper->Changed(); };
  }
  const agent::Handler handler = agent::NewHandler(service, time, metrics);

  auto group = server->Router().Group("/api", {server->AuthMiddleware()});
  handler.RegisterRoutes(group);
  server->RegisterMetrics(group);
  auto probes = server->Router().Group("/api", {server->OptionalKeyMiddleware()});
  handler.RegisterReadiness(probes);

  const std::jthread readinessCheck = agent::WarnUnlessReady(service);

  if (auto err = server->Run()) {
    LogPrint(LogLevel::Fatal, "Server error: " + err->Message());
    exitNow(1);
  }
  if (snapshots) snapshots->Stop();
  exitNow(0);
}
