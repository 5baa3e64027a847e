#include "firewall/service.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>

#include "base/text.hpp"
#include "firewall/expiry.hpp"
#include "firewall/nft_batch.hpp"
#include "firewall/nft_run.hpp"
#include "firewall/readiness.hpp"
#include "firewall/reason.hpp"
#include "process/run_slots.hpp"

namespace vyn::firewall {

namespace {

using detail::kFamily;
using detail::kSetIPv4;
using detail::kSetIPv6;
using detail::kTable;
using detail::SetOf;
constexpr Family kFamilies[] = {Family::IPv4, Family::IPv6};

std::string_view nameOf(Family family) { return family == Family::IPv4 ? "IPv4" : "IPv6"; }
std::size_t indexOf(Family family) { return family == Family::IPv4 ? 0 : 1; }

// nft runs at once, across all requests. Every run takes the kernel's nftables lock, so more
// would only wait there, each holding a process and its output; a few let a listing's parse
// overlap another run.
constexpr std::size_t kConcurrentRuns = 4;

std::vector<std::string_view> setWords(std::string_view verb, std::string_view kind,
                                       std::string_view set) {
  return {verb, kind, kFamily, kTable, set};
}

// A change is let finish even when its caller goes away: nft applies it whole or not at all,
// so stopping it gains nothing, while the sets must end up as the change says or as before.
asio::awaitable<CommandResult> runChange(const Service& service, std::string_view operation,
                                         const std::vector<detail::NftCommand>& commands) {
  // Asked per run: the room follows the stack limit, which may change while the agent runs.
  const detail::ArgLimits limits = detail::SystemArgLimits(service.EnvironmentBytes);
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  CommandResult result =
      co_await detail::RunNft(service, operation, detail::BuildInvocation(commands, limits));
  co_await asio::this_coro::reset_cancellation_state();
  co_return result;
}

asio::awaitable<Status> runCommands(const Service& service, std::string_view operation,
                                    const std::vector<detail::NftCommand>& commands) {
  CommandResult result = co_await runChange(service, operation, commands);
  if (result.error) {
    // The sets may have been loaded again, with other flags, since they were seen: the next
    // change looks afresh.
    service.Flags->Forget();
    co_return detail::RunError(result);
  }
  co_return std::nullopt;
}

template <class List>
std::optional<List> concat(std::optional<List> first, std::optional<List> second) {
  if (!first) return second;
  if (second) {
    first->insert(first->end(), std::make_move_iterator(second->begin()),
                  std::make_move_iterator(second->end()));
  }
  return first;
}

}  // namespace

asio::awaitable<Status> Service::changeSet(detail::ElementChange change, Family family,
                                           const detail::ElementList& elements,
                                           bool timeoutFlag) const {
  if (change == detail::ElementChange::Add && timeoutFlag) {
    // Most blocks are of networks the set does not hold yet. "create" adds them in one command
    // that nft 1.0.6 evaluates in about the time of an add, and refuses, changing nothing, when
    // the set holds any of them (or the request names one twice). Only then is the transaction
    // that gives held networks the new timeout run: its delete costs nft a sort of the whole set
    // for each network, minutes for tens of thousands.
    std::vector<detail::NftCommand> create{
        {setWords("create", "element", SetOf(family)), elements}};
    CommandResult first = co_await runChange(*this, "create", create);
    if (!first.error) co_return std::nullopt;
    if (!detail::Refused(first)) {
      Flags->Forget();
      co_return detail::RunError(first);
    }
  }
  std::vector<detail::NftCommand> commands =
      detail::ElementCommands(change, {kFamily, kTable, SetOf(family)}, elements, timeoutFlag);
  co_return co_await runCommands(*this, change == detail::ElementChange::Add ? "add" : "delete",
                                 commands);
}

template <class List>
asio::awaitable<Result<std::optional<List>>> Service::listSet(Family family,
                                                              Parse<List> parse) const {
  const std::string_view set = SetOf(family);
  detail::NftInvocation invocation{
      {"-j", "list", "set", std::string(kFamily), std::string(kTable), std::string(set)}, nullptr};
  CommandResult result = co_await detail::RunNft(*this, "list", std::move(invocation));
  if (result.error) co_return detail::RunError(result);
  std::optional<bool> timeoutFlag;
  Result<std::optional<List>> parsed = parse(result.output, &timeoutFlag);
  if (parsed && timeoutFlag) Flags->Set(family, *timeoutFlag);
  if (parsed && Observer) Observer->SetSize(set, *parsed ? std::ssize(**parsed) : 0);
  co_return parsed;
}

template <class List>
asio::awaitable<Result<std::optional<List>>> Service::listBoth(Parse<List> parse) const {
  std::optional<List> lists[2];
  for (Family family : kFamilies) {
    Result<std::optional<List>> listed = co_await listSet(family, parse);
    if (!listed) {
      co_return Error::Wrap("failed to list " + std::string(SetOf(family)) + ": ", listed.error());
    }
    lists[indexOf(family)] = std::move(*listed);
  }
  co_return concat(std::move(lists[0]), std::move(lists[1]));
}

asio::awaitable<Result<json::OptionalStrings>> Service::ListBlocked() const {
  co_return co_await listBoth(&parseNftJSON);
}

asio::awaitable<Result<OptionalEntries>> Service::ListBlockedEntries() const {
  co_return co_await listBoth(&parseNftEntries);
}

asio::awaitable<Result<SetListing>> Service::ListSet(Family family) const {
  Result<OptionalEntries> listed = co_await listSet(family, &parseNftEntries);
  if (!listed) {
    co_return Error::Wrap("failed to list " + std::string(SetOf(family)) + ": ", listed.error());
  }
  SetListing out;
  if (*listed) out.entries = std::move(**listed);
  out.timeoutFlag = Flags->Get(family) == SetFlags::Seen::With;
  co_return out;
}

asio::awaitable<Status> Service::AddElements(const std::array<json::TextList, 2>& elements) const {
  std::vector<detail::NftCommand> commands;
  for (Family family : kFamilies) {
    const json::TextList& texts = elements[indexOf(family)];
    if (texts.empty()) continue;
    commands.push_back(
        {setWords("add", "element", SetOf(family)), detail::ElementList{&texts, {}, family}});
  }
  if (commands.empty()) co_return std::nullopt;
  if (Status err = co_await runCommands(*this, "restore", commands)) {
    co_return Error::Wrap("failed to add the networks: ", *err);
  }
  co_return std::nullopt;
}

void Service::rememberFlags(const RulesetShape& shape) const {
  if (!shape.readable) return;
  for (Family family : kFamilies) {
    auto it = shape.sets.find(std::string(SetOf(family)));
    Flags->Set(family, it != shape.sets.end() && it->second.timeout);
  }
}

asio::awaitable<Status> Service::CheckReady() const {
  CommandResult result = co_await detail::RunNft(*this, "check", detail::StructureListing());
  if (result.error) {
    if (result.outcome == RunOutcome::NotFound) {
      co_return Error::Wrap("nft not found: ", *result.error);
    }
    co_return Error::Wrap("nft failed: ", detail::RunError(result));
  }
  RulesetShape shape = ReadRuleset(result.output);
  rememberFlags(shape);
  std::vector<std::string> problems = RulesetProblems(shape);
  if (problems.empty()) co_return std::nullopt;
  std::string joined;
  for (const std::string& p : problems) joined += (joined.empty() ? "" : "; ") + p;
  co_return Error(joined);
}

asio::awaitable<Result<std::array<bool, 2>>> Service::timeoutFlags(
    std::optional<std::int64_t> timeout, bool ipv4, bool ipv6) const {
  const std::array<bool, 2> receives{ipv4, ipv6};
  std::array<bool, 2> flags{};
  bool look = timeout && (ipv4 || ipv6);
  for (Family family : kFamilies) {
    if (!receives[indexOf(family)]) continue;
    SetFlags::Seen seen = Flags->Get(family);
    look = look || seen == SetFlags::Seen::Unknown;
    flags[indexOf(family)] = seen == SetFlags::Seen::With;
  }
  if (!look) co_return flags;

  CommandResult result = co_await detail::RunNft(*this, "check", detail::StructureListing());
  if (result.error)
    co_return Error::Wrap("failed to read the sets' flags: ", detail::RunError(result));
  RulesetShape shape = ReadRuleset(result.output);
  rememberFlags(shape);
  std::string lacking;
  for (Family family : kFamilies) {
    if (!receives[indexOf(family)]) continue;
    auto it = shape.sets.find(std::string(SetOf(family)));
    flags[indexOf(family)] = it != shape.sets.end() && it->second.timeout;
    if (!timeout || it == shape.sets.end() || it->second.timeout) continue;
    lacking += (lacking.empty() ? "" : "; ") + ("set " + std::string(SetOf(family))) +
               " lacks the timeout flag, so it cannot hold blocks that expire";
  }
  if (lacking.empty()) co_return flags;
  co_return Error(lacking, ErrorKind::Conflict);
}

asio::awaitable<Result<Partition>> Service::changeBothSets(
    const json::TextList& cidrs, detail::ElementChange change, std::optional<std::int64_t> timeout,
    const std::optional<std::string>& reason) const {
  Result<Partition> partition = partitionCIDRs(cidrs);
  if (!partition) co_return partition.error();
  const std::array<std::size_t, 2> counts{partition->ipv4, partition->ipv6};
  Result<std::array<bool, 2>> flags = co_await timeoutFlags(timeout, counts[0] > 0, counts[1] > 0);
  if (!flags) co_return flags.error();
  const std::string suffix = TimeoutSuffix(timeout) + CommentSuffix(reason);
  const std::string action = change == detail::ElementChange::Add ? "add" : "remove";
  bool changed = false;
  for (Family family : kFamilies) {
    if (counts[indexOf(family)] == 0) continue;
    detail::ElementList elements{&cidrs, partition->families, family, suffix};
    // A held network takes a new reason only when it is added afresh, as one with a timeout is.
    const bool afresh =
        (*flags)[indexOf(family)] || (change == detail::ElementChange::Add && reason);
    if (Status err = co_await changeSet(change, family, elements, afresh)) {
      if (changed && AfterChange) AfterChange();
      co_return Error::Wrap(
          "failed to " + action + " " + std::string(nameOf(family)) + " elements: ", *err);
    }
    changed = true;
  }
  if (changed && AfterChange) AfterChange();
  co_return std::move(partition);
}

asio::awaitable<Result<Partition>> Service::BlockSMTP(
    const json::TextList& cidrs, std::optional<std::int64_t> timeout,
    const std::optional<std::string>& reason) const {
  co_return co_await changeBothSets(cidrs, detail::ElementChange::Add, timeout, reason);
}

asio::awaitable<Result<Partition>> Service::UnblockSMTP(const json::TextList& cidrs) const {
  co_return co_await changeBothSets(cidrs, detail::ElementChange::Delete);
}

asio::awaitable<Result<Service::SyncBatch>> Service::prepareSync(
    const json::TextList& cidrs, std::optional<std::int64_t> timeout,
    const std::optional<std::string>& reason) const {
  Result<Partition> partition = partitionCIDRs(cidrs);
  if (!partition) co_return partition.error();
  SyncBatch batch{std::move(*partition), TimeoutSuffix(timeout) + CommentSuffix(reason), {}};
  batch.counts = {static_cast<std::int64_t>(batch.partition.ipv4),
                  static_cast<std::int64_t>(batch.partition.ipv6)};
  // Only to refuse what the sets cannot hold: a replacement flushes first, so a network's
  // earlier timeout or reason never survives it, with or without the flag.
  if (timeout) {
    Result<std::array<bool, 2>> flags =
        co_await timeoutFlags(timeout, batch.counts.ipv4 > 0, batch.counts.ipv6 > 0);
    if (!flags) co_return flags.error();
  }
  co_return batch;
}

std::vector<detail::NftCommand> Service::SyncBatch::Commands(const json::TextList& cidrs) const {
  std::vector<detail::NftCommand> commands{{setWords("flush", "set", kSetIPv4), std::nullopt},
                                           {setWords("flush", "set", kSetIPv6), std::nullopt}};
  for (Family family : kFamilies) {
    if (family == Family::IPv4 ? counts.ipv4 == 0 : counts.ipv6 == 0) continue;
    commands.push_back({setWords("add", "element", SetOf(family)),
                        detail::ElementList{&cidrs, partition.families, family, suffix}});
  }
  return commands;
}

asio::awaitable<Result<SyncCounts>> Service::SyncBlocked(
    const json::TextList& cidrs, std::optional<std::int64_t> timeout,
    const std::optional<std::string>& reason) const {
  Result<SyncBatch> batch = co_await prepareSync(cidrs, timeout, reason);
  if (!batch) co_return batch.error();
  if (Status err = co_await runCommands(*this, "sync", batch->Commands(cidrs))) {
    co_return Error::Wrap("failed to sync sets: ", *err);
  }
  if (AfterChange) AfterChange();
  if (Observer) {
    // The texts given, which may repeat a network: the next listing gives the exact size.
    Observer->SetSize(kSetIPv4, batch->counts.ipv4);
    Observer->SetSize(kSetIPv6, batch->counts.ipv6);
  }
  co_return batch->counts;
}

asio::awaitable<Result<SyncPlan>> Service::PlanSync(
    const json::TextList& cidrs, std::optional<std::int64_t> timeout,
    const std::optional<std::string>& reason) const {
  Result<SyncBatch> batch = co_await prepareSync(cidrs, timeout, reason);
  if (!batch) co_return batch.error();
  Result<json::OptionalStrings> current = co_await ListBlocked();
  if (!current) co_return current.error();
  // nft checks the batch in the kernel and lets the transaction go, as "-c" says; the room
  // on the command line is the change's, less the flag.
  detail::ArgLimits limits = detail::SystemArgLimits(EnvironmentBytes);
  limits.total -= std::min(limits.total, std::size_t{3 + sizeof(char*)});
  detail::NftInvocation invocation = detail::BuildInvocation(batch->Commands(cidrs), limits);
  invocation.args.insert(invocation.args.begin(), "-c");
  CommandResult result = co_await detail::RunNft(*this, "dry_run", std::move(invocation));
  if (result.error) co_return Error::Wrap("failed to sync sets: ", detail::RunError(result));
  const ReplacementDiff diff = DiffReplacement(*current, cidrs);
  co_return SyncPlan{std::move(*current), diff};
}

Service NewService(std::vector<std::string> environment, std::chrono::milliseconds timeLimit,
                   std::shared_ptr<const TimeSource> time) {
  Service service;
  service.EnvironmentBytes = detail::EnvironmentBytes(environment);
  service.CommandFunc = process::Bounded(
      process::ProcessLauncher(std::move(environment), timeLimit), kConcurrentRuns);
  service.Time = std::move(time);
  service.ElementQuery = QuerySetElement;
  return service;
}

}  // namespace vyn::firewall
