#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "firewall/command.hpp"
#include "firewall/listing.hpp"
#include "firewall/nft_batch.hpp"
#include "firewall/partition.hpp"
#include "firewall/settings.hpp"
#include "json/bind.hpp"

namespace vyn::firewall {

struct SyncCounts {
  std::int64_t ipv4 = 0;
  std::int64_t ipv6 = 0;
};

// The SMTP block sets: "smtp_blocked_v4" and "smtp_blocked_v6" of the table bridge vyn_firewall,
// which the host's ruleset owns. Every change goes through one nft run per set (per sync, one run
// for both), and the sets themselves are the only state.
//
// A listing whose caller goes away is stopped (its nft killed); a change is let finish.
//
// One Service serves all requests concurrently and holds no lock. None is needed: every nft run
// is one kernel transaction, so each run is applied whole or not at all, and a sync, being one
// run, can never leave a set half replaced. Concurrent operations are not ordered against each
// other; the last run wins.
// Told about every nft run and every set size the service learns, for the metrics. Called from
// any event loop, concurrently.
class RunObserver {
 public:
  virtual ~RunObserver() = default;
  // operation: "list", "add", "delete", "flush", "sync", or "check" (a look at the ruleset's
  // structure: the readiness check, and before a change that expires).
  virtual void Ran(std::string_view operation, RunOutcome outcome, double seconds) = 0;
  // The elements of a set as a listing read them or a replacement wrote them.
  virtual void SetSize(std::string_view set, std::int64_t elements) = 0;
};

struct Service {
  CommandFactory CommandFunc;
  // Optional.
  std::shared_ptr<RunObserver> Observer;

  // Both sets' networks, IPv4 first; absent when both sets are empty.
  asio::awaitable<Result<json::OptionalStrings>> ListBlocked() const;
  // The same, each network with the seconds it has left when it expires.
  asio::awaitable<Result<OptionalEntries>> ListBlockedEntries() const;
  // Adds the networks, IPv4 set first; the IPv4 additions stay when the IPv6 run fails. The
  // result tells each text's family, for an answer that gives the IPv4 texts, then the IPv6
  // texts (ForEachByFamily).
  //
  // With a timeout (seconds), the kernel removes each network when it is up. Only a set with the
  // timeout flag can hold such elements: when a set that would receive some lacks it, nothing is
  // run and the error is a Conflict that names it.
  asio::awaitable<Result<Partition>> BlockSMTP(
      const json::TextList& cidrs, std::optional<std::int64_t> timeout = std::nullopt) const;
  asio::awaitable<Result<Partition>> UnblockSMTP(const json::TextList& cidrs) const;
  // Whether the table and both sets are in place with their types and the interval flag: one
  // nft run that lists the structure of the bridge family, no elements. The error says what is
  // missing or wrong ("set smtp_blocked_v4 lacks the interval flag"), or "nft not found: ..."
  // or "nft failed: ...".
  asio::awaitable<Status> CheckReady() const;
  // Makes both sets hold exactly these networks, in one nft run: a failed sync leaves both sets
  // as they were. The counts are of the texts given, duplicates included. A timeout applies to
  // every network, as for BlockSMTP.
  asio::awaitable<Result<SyncCounts>> SyncBlocked(
      const json::TextList& cidrs, std::optional<std::int64_t> timeout = std::nullopt) const;

 private:
  friend struct ServicePeer;  // the tests' access to the single-run operations

  asio::awaitable<Status> addElements(std::string_view set,
                                      const detail::ElementList& elements) const;
  asio::awaitable<Status> deleteElements(std::string_view set,
                                         const detail::ElementList& elements) const;
  asio::awaitable<Status> flushSet(std::string_view set) const;
  asio::awaitable<Result<json::OptionalStrings>> listElements(std::string_view set) const;
  template <class List>
  asio::awaitable<Result<std::optional<List>>> listSet(
      std::string_view set, Result<std::optional<List>> (*parse)(std::string_view)) const;
  template <class List>
  asio::awaitable<Result<std::optional<List>>> listBoth(
      Result<std::optional<List>> (*parse)(std::string_view)) const;

  // With a timeout, a Conflict naming each set that is to receive networks (the IPv4 set, the
  // IPv6 set) and lacks the timeout flag, from one look at the ruleset's structure. A set or
  // table that is missing altogether is left for the change to fail on, as it would without a
  // timeout. Without a timeout nothing is run.
  asio::awaitable<Status> requireTimeoutFlag(std::optional<std::int64_t> timeout, bool ipv4,
                                             bool ipv6) const;

  asio::awaitable<Status> changeElements(std::string_view verb, std::string_view set,
                                         const detail::ElementList& elements) const;
  // Partitions the networks and applies change to the IPv4 set, then to the IPv6 set; the
  // first failure ends it as "failed to <action> IPv4|IPv6 elements: ...". Each text is
  // followed by the suffix of the timeout of an addition that expires, else by nothing.
  using SetChange = asio::awaitable<Status> (Service::*)(std::string_view,
                                                         const detail::ElementList&) const;
  asio::awaitable<Result<Partition>> changeBothSets(
      const json::TextList& cidrs, SetChange change, std::string_view action,
      std::optional<std::int64_t> timeout = std::nullopt) const;
};

// A Service that runs the nft found on the PATH of environment, in that environment alone, a
// few runs at a time.
Service NewService(std::vector<std::string> environment,
                   std::chrono::milliseconds timeLimit = kDefaultTimeLimit);

}  // namespace vyn::firewall
