/*
 * Gathers the agent's metrics in one registry_. Counters and histograms are fed directly by calls
 * such as Request and NftRun, while gauges are callbacks, set up in the constructor, that work out
 * their samples when called. SetElements, SnapshotWritten and Restored store values under mu_, and
 * the gauge callbacks read them under the same lock. The connection and certificate gauges instead
 * ask the functions handed over through WatchConnections and WatchCertificates.
 */
#include "metrics/agent.hpp"

#include <charconv>

namespace vyn::metrics {

namespace {

// Most requests take a millisecond; a listing of a million networks a few seconds.
const std::vector<double> kRequestBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                            0.1,    0.25,  0.5,    1,     2.5,  5,     10};
// nft itself: tens of milliseconds for a few networks, many seconds for a million.
const std::vector<double> kNftBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                        1,     2.5,  5,     10,   30,  60,   300};

}  // namespace

// Members are initialised in the order the class declares them, so registry_ has to be declared
// before the counters and histograms that are made from it here. The label names also fix the
// order in which later calls pass their values: requests_ takes route, method, code, and Request
// must supply them in that order.
AgentMetrics::AgentMetrics(std::string version, double startTime)
    : requests_(registry_.Counter("vyn_http_requests_total",
                                  "HTTP requests answered, by route, method and status code.",
                                  {"route", "method", "code"})),
      requestSeconds_(registry_.Histogram("vyn_http_request_duration_seconds",
                                          "Time from a request's arrival to its answer, by route.",
                                          {"route"}, kRequestBounds)),
      nftRuns_(registry_.Counter("vyn_nft_runs_total", "nft runs, by operation and outcome.",
                                 {"operation", "outcome"})),
      nftSeconds_(registry_.Histogram("vyn_nft_run_duration_seconds",
                                      "Duration of nft runs, by operation.", {"operation"},
                                      kNftBounds)),
      certificates_(registry_.Counter(
          "vyn_acme_certificates_total",
          "Certificate orders over ACME, by kind (issue, renew) and outcome (ok, rejected, "
          "failed).",
          {"kind", "outcome"})),
      refusedClients_(registry_.Counter("vyn_tls_client_certificates_refused_total",
                                        "TLS clients refused for their certificate, by reason "
                                        "(missing, untrusted).",
                                        {"reason"})),
      snapshotFailures_(registry_.Counter("vyn_snapshot_write_failures_total",
                                          "Writes of the snapshot file that failed.", {})),
      keyRequests_(registry_.Counter("vyn_http_requests_by_key_total",
                                     "Requests that presented a known key, by the key's name and "
                                     "scope (read, write).",
                                     {"key", "scope"})),
      lookups_(registry_.Counter("vyn_lookups_total",
                                 "Lookups of an address in the blocked sets, by result (blocked, "
                                 "not_blocked, failed).",
                                 {"result"})),
      dryRuns_(registry_.Counter("vyn_dry_runs_total",
                                 "Replacements checked without being made, by result (ok, "
                                 "refused, failed).",
                                 {"result"})) {
  // This callback and the later ones that capture this read members of the object, so it must stay
  // at the same address for as long as they can be called.
  registry_.Gauge("vyn_snapshot_last_write_timestamp_seconds",
                  "When the snapshot file was last written, in seconds since the epoch.", {},
                  [this] {
                    std::vector<std::pair<Values, double>> out;
                    std::lock_guard lock(mu_);
                    // Until SnapshotWritten has been called there is no sample at all, rather than
                    // a zero that would read as a write in 1970.
                    if (snapshotWritten_) out.push_back({{}, *snapshotWritten_});
                    return out;
                  });
  registry_.Gauge("vyn_snapshot_restored_networks",
                  "Networks the restore before the last start put back into each set.", {"set"},
                  [this] {
                    std::vector<std::pair<Values, double>> out;
                    std::lock_guard lock(mu_);
                    for (const auto& [set, n] : restored_) {
                      out.push_back({{set}, static_cast<double>(n)});
                    }
                    return out;
                  });
  registry_.Gauge("vyn_set_elements",
                  "Elements of each set as last seen by a listing or written by a replacement.",
                  {"set"}, [this] {
                    std::vector<std::pair<Values, double>> out;
                    std::lock_guard lock(mu_);
                    for (const auto& [set, seen] : sets_) {
                      // sets_ holds a pair for each set: the element count first, the time it was
                      // seen second. This gauge reports the count.
                      out.push_back({{set}, static_cast<double>(seen.first)});
                    }
                    return out;
                  });
  registry_.Gauge("vyn_set_elements_seen_timestamp_seconds",
                  "When vyn_set_elements was last seen, in seconds since the epoch.", {"set"},
                  [this] {
                    std::vector<std::pair<Values, double>> out;
                    std::lock_guard lock(mu_);
                    // Reports the second half of the same pairs, so a set with a count also has a
                    // time that tells how old the count is.
                    for (const auto& [set, seen] : sets_) out.push_back({{set}, seen.second});
                    return out;
                  });
  registry_.Gauge("vyn_tls_certificate_expiry_timestamp_seconds",
                  "End of validity of each served certificate, in seconds since the epoch.",
                  {"name", "key_type"}, [this] {
                    std::vector<std::pair<Values, double>> out;
                    // Without a function from WatchCertificates there are no samples. mu_ is not
                    // held while served_ runs, since nothing guarded by it is read here.
                    if (served_) {
                      for (const CertificateExpiry& c : served_()) {
                        out.push_back({{c.name, c.keyType}, c.notAfter});
                      }
                    }
                    return out;
                  });
  registry_.Gauge("vyn_acme_next_renewal_timestamp_seconds",
                  "When each automatic certificate is next renewed (or tried again), in seconds "
                  "since the epoch.",
                  {"name", "key_type"}, [this] {
                    std::vector<std::pair<Values, double>> out;
                    if (served_) {
                      for (const CertificateExpiry& c : served_()) {
                        // A certificate whose nextRenewal is zero or less is left out here, though
                        // its expiry is still reported by the gauge above.
                        if (c.nextRenewal > 0) out.push_back({{c.name, c.keyType}, c.nextRenewal});
                      }
                    }
                    return out;
                  });
  registry_.Gauge("vyn_open_connections", "Client connections open now.", {}, [this] {
    // Reports one sample without labels in any case, with 0 standing in until WatchConnections has
    // supplied a function.
    return std::vector<std::pair<Values, double>>{{{}, connections_ ? connections_() : 0}};
  });
  registry_.Gauge("vyn_process_start_time_seconds",
                  "Start time of the process, in seconds since the epoch.", {}, [startTime] {
                    // startTime is captured by value because the constructor's parameter is gone
                    // by the time a later call comes.
                    return std::vector<std::pair<Values, double>>{{{}, startTime}};
                  });
  registry_.Gauge("vyn_build_info", "The agent's version, as a label; the value is always 1.",
                  {"version"}, [version] {
                    return std::vector<std::pair<Values, double>>{{{version}, 1}};
                  });
}

namespace {

// Any token is a method to HTTP: a client sending made-up ones must not make a series each.
std::string_view methodLabel(std::string_view method) {
  // Returns the list's own literal, never the caller's text, so at most ten label values can
  // arise: these nine and "other". The comparison is exact, so "get" counts as "other".
  for (std::string_view known :
       {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "CONNECT", "TRACE"}) {
    if (method == known) return known;
  }
  return "other";
}

}  // namespace

void AgentMetrics::Request(std::string_view route, std::string_view method, int status,
                           double seconds) {
  // A request with an empty route is counted under "none" instead of an empty label.
  std::string_view routeLabel = route.empty() ? "none" : route;
  char code[16];
  // An int needs at most 11 characters, so 16 are enough and ec is not checked. No terminator is
  // written, hence the explicit length below: 404 gives end - code = 3.
  auto [end, ec] = std::to_chars(code, code + sizeof code, status);
  requests_.Add({routeLabel, methodLabel(method), std::string_view(code, end - code)});
  requestSeconds_.Observe({routeLabel}, seconds);
}

// The outcome goes only into the counter. Durations are kept by operation alone, so runs with
// different outcomes share one histogram series.
void AgentMetrics::NftRun(std::string_view operation, std::string_view outcome, double seconds) {
  nftRuns_.Add({operation, outcome});
  nftSeconds_.Observe({operation}, seconds);
}

void AgentMetrics::SetElements(std::string_view set, std::int64_t elements, double seenAt) {
  std::lock_guard lock(mu_);
  auto it = sets_.find(set);
  // The lookup uses the view itself, so a string is built only for a set not seen before. The
  // zeros are placeholders that the next line overwrites, still under the lock.
  if (it == sets_.end()) it = sets_.emplace(std::string(set), std::pair{0, 0.0}).first;
  it->second = {elements, seenAt};
}

void AgentMetrics::Certificate(std::string_view kind, std::string_view outcome) {
  certificates_.Add({kind, outcome});
}

void AgentMetrics::ClientCertificateRefused(std::string_view reason) {
  refusedClients_.Add({reason});
}

void AgentMetrics::KeyRequest(std::string_view key, std::string_view scope) {
  keyRequests_.Add({key, scope});
}

void AgentMetrics::Lookup(std::string_view result) { lookups_.Add({result}); }

void AgentMetrics::DryRun(std::string_view result) { dryRuns_.Add({result}); }

// Adds zero: the total stays as it is, while the label-less series is named to the counter even
// when no write has failed.
void AgentMetrics::SnapshotsKept() { snapshotFailures_.Add({}, 0); }

void AgentMetrics::SnapshotWritten(double at) {
  std::lock_guard lock(mu_);
  snapshotWritten_ = at;
}

// Leaves snapshotWritten_ alone, so after a failure the gauge goes on showing the time of the last
// successful write.
void AgentMetrics::SnapshotWriteFailed() { snapshotFailures_.Add({}); }

void AgentMetrics::Restored(std::string_view set, std::int64_t networks) {
  std::lock_guard lock(mu_);
  // Replaces an earlier number for the same set instead of adding to it.
  restored_.insert_or_assign(std::string(set), networks);
}

// connections_ is not guarded by mu_, so it must be set before another thread can call the gauge
// that reads it. The same holds for served_ below.
void AgentMetrics::WatchConnections(std::function<double()> open) {
  connections_ = std::move(open);
}

// The function is called anew by both certificate gauges each time they are read, so whatever it
// uses must outlive them.
void AgentMetrics::WatchCertificates(std::function<std::vector<CertificateExpiry>()> served) {
  served_ = std::move(served);
}

}  // namespace vyn::metrics
