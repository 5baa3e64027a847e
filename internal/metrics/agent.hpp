#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/registry.hpp"

namespace vyn::metrics {

// A served certificate's end of validity.
struct CertificateExpiry {
  std::string name;
  std::string keyType;
  double notAfter = 0;     // seconds since the epoch
  double nextRenewal = 0;  // when it is next renewed, likewise; 0 when not known
};

// The agent's metric families. Updates come from every event loop at once; none waits for
// another loop (see the registry's shards). Gauges are read when scraped, so a scrape runs no
// nft and the set sizes are those last seen.
class AgentMetrics {
 public:
  AgentMetrics(std::string version, double startTime);
  AgentMetrics(const AgentMetrics&) = delete;
  AgentMetrics& operator=(const AgentMetrics&) = delete;

  // route: the registered path, or "" for a request that matched none (counted as "none").
  void Request(std::string_view route, std::string_view method, int status, double seconds);
  // operation: list, add, delete, flush, sync, check; outcome: ok, failed, killed, not_found.
  void NftRun(std::string_view operation, std::string_view outcome, double seconds);
  void SetElements(std::string_view set, std::int64_t elements, double seenAt);
  // kind: issue or renew; outcome: ok (issued), rejected (the chain issued failed its checks),
  // failed.
  void Certificate(std::string_view kind, std::string_view outcome);
  // A request that presented a known key, by the key's name and scope (read, write).
  void KeyRequest(std::string_view key, std::string_view scope);
  // reason: missing or untrusted.
  void ClientCertificateRefused(std::string_view reason);
  // result: blocked, not_blocked, or failed (a bad address or a failed nft run).
  void Lookup(std::string_view result);
  // result: ok (the replacement would apply), refused (its request is refused: 400, 409), or
  // failed (it would fail, or the sets could not be read: 500).
  void DryRun(std::string_view result);

  // The snapshot file is kept (its series appear from then on): one was written at this time
  // (seconds since the epoch), or a write failed.
  void SnapshotsKept();
  void SnapshotWritten(double at);
  void SnapshotWriteFailed();
  // Networks the last restore at start put back, by set.
  void Restored(std::string_view set, std::int64_t networks);

  // Read at each scrape; set before serving starts.
  void WatchConnections(std::function<double()> open);
  void WatchCertificates(std::function<std::vector<CertificateExpiry>()> served);

  std::string Expose() const { return registry_.Expose(); }

 private:
  Registry registry_;
  CounterVec& requests_;
  HistogramVec& requestSeconds_;
  CounterVec& nftRuns_;
  HistogramVec& nftSeconds_;
  CounterVec& certificates_;
  CounterVec& refusedClients_;
  CounterVec& snapshotFailures_;
  CounterVec& keyRequests_;
  CounterVec& lookups_;
  CounterVec& dryRuns_;
  mutable std::mutex mu_;
  std::optional<double> snapshotWritten_;
  std::map<std::string, std::int64_t, std::less<>> restored_;
  std::map<std::string, std::pair<std::int64_t, double>, std::less<>> sets_;
  std::function<double()> connections_;
  std::function<std::vector<CertificateExpiry>()> served_;
};

}  // namespace vyn::metrics
