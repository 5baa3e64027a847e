#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/time_source.hpp"
#include "firewall/listing.hpp"
#include "firewall/lookup.hpp"
#include "firewall/nft_batch.hpp"
#include "firewall/partition.hpp"
#include "firewall/readiness.hpp"
#include "firewall/replacement_diff.hpp"
#include "firewall/set_element_query.hpp"
#include "firewall/settings.hpp"
#include "json/bind.hpp"
#include "json/text_list.hpp"
#include "process/command.hpp"

namespace vyn::firewall {

namespace asio = boost::asio;

// nft runs as a command of the process floor.
using process::Command;
using process::CommandFactory;
using process::CommandResult;
using process::RunOutcome;

struct SyncCounts {
  std::int64_t ipv4 = 0;
  std::int64_t ipv6 = 0;
};

// A replacement checked, not made.
struct SyncPlan {
  json::OptionalStrings current;  // both sets' networks before it, as ListBlocked gives them
  ReplacementDiff diff;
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
  // operation: "list", "create" (a block's first try on a set with the timeout flag), "add",
  // "delete", "sync", "lookup" (one address, when the kernel was not asked or did not answer),
  // or "check" (a look at the ruleset's structure: the readiness check, before a change that
  // expires, before a change to a set whose flags are not known, and after a lookup that found
  // nothing).
  virtual void Ran(std::string_view operation, RunOutcome outcome, double seconds) = 0;
  // The elements of a set as a listing read them or a replacement wrote them.
  virtual void SetSize(std::string_view set, std::int64_t elements) = 0;
};

// Whether each set has the timeout flag, as last seen: by a readiness check, a listing, or the
// look before a change. Used from any event loop at once.
class SetFlags {
 public:
  enum class Seen : std::uint8_t { Unknown, Without, With };

  Seen Get(Family family) const { return seen_[index(family)].load(std::memory_order_relaxed); }
  void Set(Family family, bool timeoutFlag) {
    seen_[index(family)].store(timeoutFlag ? Seen::With : Seen::Without, std::memory_order_relaxed);
  }
  void Forget() {
    for (auto& seen : seen_) seen.store(Seen::Unknown, std::memory_order_relaxed);
  }

 private:
  static std::size_t index(Family family) { return family == Family::IPv4 ? 0 : 1; }
  std::array<std::atomic<Seen>, 2> seen_{};
};

// One set's networks with the seconds each has left, and whether the set has the timeout flag.
struct SetListing {
  std::vector<ListedEntry> entries;
  bool timeoutFlag = false;
};

struct Service {
  CommandFactory CommandFunc;
  // Optional.
  std::shared_ptr<RunObserver> Observer;
  // Shared by the copies of a Service, which change the same sets.
  std::shared_ptr<SetFlags> Flags = std::make_shared<SetFlags>();
  // Times the runs told to the Observer; needed only with one.
  std::shared_ptr<const TimeSource> Time;
  // What the environment nft runs in takes of the room for its arguments (EnvironmentBytes).
  std::size_t EnvironmentBytes = 0;
  // Optional. How a lookup asks the kernel for the elements around an address without nft,
  // which costs the same however many networks the set holds (NewService: QuerySetElement).
  // Without it, or when the kernel will not answer, a lookup runs "nft get element". Its
  // queries are not nft runs and are not told to the Observer.
  ElementQueryFunc ElementQuery;
  // Optional. Called after every change that nft applied, whole or in part (the IPv4 half of a
  // change whose IPv6 half failed), on the caller's event loop; it must not wait.
  std::function<void()> AfterChange;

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
  // run and the error is a Conflict that names it. In a set with the flag, a network that is
  // there already ends with this request's timeout, or none, on every kernel
  // (detail::ElementCommands).
  //
  // With a reason (one IsReason takes), the kernel keeps it with each network as its comment.
  // A network the set holds already then takes this request's reason, as it takes its timeout
  // in a set with the timeout flag.
  asio::awaitable<Result<Partition>> BlockSMTP(
      const json::TextList& cidrs, std::optional<std::int64_t> timeout = std::nullopt,
      const std::optional<std::string>& reason = std::nullopt) const;
  // Removes the networks, as BlockSMTP adds them. From a set with the timeout flag, a network
  // that is not there (its timeout ran out) is removed without error.
  asio::awaitable<Result<Partition>> UnblockSMTP(const json::TextList& cidrs) const;
  // Whether the address is inside a network of its family's set, and which, with the time it
  // has left and its reason: a few element queries of the kernel (ElementQuery), or else one
  // small nft run ("get element"). A set or table that is missing is an error, not a miss.
  asio::awaitable<Result<LookupAnswer>> Lookup(const LookupAddress& address) const;
  // One set as it is now.
  asio::awaitable<Result<SetListing>> ListSet(Family family) const;
  // Adds the elements to the set of their family (IPv4 first) in one nft run: all of them or,
  // on failure, none. Each text is a valid CIDR of its set's family, followed by its own
  // TimeoutSuffix when it expires: one command per set, which nft applies to an interval set
  // far faster than one per timeout. Tells no one of the change (AfterChange): it restores, it
  // does not decide.
  asio::awaitable<Status> AddElements(const std::array<json::TextList, 2>& elements) const;
  // Whether the table and both sets are in place with their types and the interval flag: one
  // nft run that lists the structure of the bridge family, no elements. The error says what is
  // missing or wrong ("set smtp_blocked_v4 lacks the interval flag"), or "nft not found: ..."
  // or "nft failed: ...".
  asio::awaitable<Status> CheckReady() const;
  // Makes both sets hold exactly these networks, in one nft run: a failed sync leaves both sets
  // as they were. The counts are of the texts given, duplicates included. A timeout applies to
  // every network, and so does a reason, as for BlockSMTP.
  asio::awaitable<Result<SyncCounts>> SyncBlocked(
      const json::TextList& cidrs, std::optional<std::int64_t> timeout = std::nullopt,
      const std::optional<std::string>& reason = std::nullopt) const;
  // What SyncBlocked would do with the same arguments, changing nothing: the sets as they are
  // now, and how many networks it would add, remove and keep. nft checks the very batch
  // SyncBlocked would run ("nft -c"), so a replacement that would fail fails here with the
  // same error.
  asio::awaitable<Result<SyncPlan>> PlanSync(
      const json::TextList& cidrs, std::optional<std::int64_t> timeout = std::nullopt,
      const std::optional<std::string>& reason = std::nullopt) const;

 private:
  friend struct ServicePeer;  // the tests' access to the single-run operations

  // One run of the commands of the change, written for a set with or without the timeout flag.
  asio::awaitable<Status> changeSet(detail::ElementChange change, Family family,
                                    const detail::ElementList& elements, bool timeoutFlag) const;
  template <class List>
  using Parse = Result<std::optional<List>> (*)(std::string_view, std::optional<bool>*);
  template <class List>
  asio::awaitable<Result<std::optional<List>>> listSet(Family family, Parse<List> parse) const;
  template <class List>
  asio::awaitable<Result<std::optional<List>>> listBoth(Parse<List> parse) const;

  void rememberFlags(const RulesetShape& shape) const;
  // Whether each set that is to receive networks (the IPv4 set, the IPv6 set) has the timeout
  // flag: as last seen, or else from one look at the ruleset's structure. A change with a
  // timeout always looks, as the sets may have been loaded again since, and then a Conflict
  // names each of those sets that lacks the flag. A set or table that is missing altogether is
  // left for the change to fail on, as it would without a timeout, and counts as without the
  // flag.
  asio::awaitable<Result<std::array<bool, 2>>> timeoutFlags(std::optional<std::int64_t> timeout,
                                                            bool ipv4, bool ipv6) const;

  // Partitions the networks and applies the change to the IPv4 set, then to the IPv6 set; the
  // first failure ends it as "failed to add|remove IPv4|IPv6 elements: ...". Each text is
  // followed by the suffix of the timeout of an addition that expires, else by nothing.
  asio::awaitable<Result<Partition>> changeBothSets(
      const json::TextList& cidrs, detail::ElementChange change,
      std::optional<std::int64_t> timeout = std::nullopt,
      const std::optional<std::string>& reason = std::nullopt) const;

  // A replacement's batch: both sets flushed, then each given its networks, all with the
  // suffix. Refuses (as SyncBlocked) a list with an invalid network, or a timeout for a set
  // without the flag.
  struct SyncBatch {
    Partition partition;
    std::string suffix;
    SyncCounts counts;
    // Views into the batch and the texts, which must outlive them.
    std::vector<detail::NftCommand> Commands(const json::TextList& cidrs) const;
  };
  asio::awaitable<Result<SyncBatch>> prepareSync(const json::TextList& cidrs,
                                                 std::optional<std::int64_t> timeout,
                                                 const std::optional<std::string>& reason) const;
};

// A Service that runs the nft found on the PATH of environment, in that environment alone, a
// few runs at a time, each killed after timeLimit.
Service NewService(std::vector<std::string> environment, std::chrono::milliseconds timeLimit,
                   std::shared_ptr<const TimeSource> time);

}  // namespace vyn::firewall
