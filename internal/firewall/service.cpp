#include "firewall/service.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>

#include "firewall/expiry.hpp"
#include "firewall/nft_batch.hpp"
#include "firewall/readiness.hpp"
#include "firewall/run_slots.hpp"

namespace vyn::firewall {

namespace {

constexpr std::string_view kSetIPv4 = "smtp_blocked_v4";
constexpr std::string_view kSetIPv6 = "smtp_blocked_v6";

// nft runs at once, across all requests. Every run takes the kernel's nftables lock, so more
// would only wait there, each holding a process and its output; a few let a listing's parse
// overlap another run.
constexpr std::size_t kConcurrentRuns = 4;

std::vector<std::string_view> setWords(std::string_view verb, std::string_view kind,
                                       std::string_view set) {
  return {verb, kind, "bridge", "vyn_firewall", set};
}

std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

// nft's diagnostic goes into an answer and a log line: a misbehaving nft, or a refused batch
// of thousands of ranges, must not make either megabytes long.
constexpr std::size_t kMaxDiagnostic = 4096;

// Cut at a line end in the second half of the allowance, else at a UTF-8 boundary, and say how
// much was left out.
std::string capDiagnostic(std::string_view text) {
  if (text.size() <= kMaxDiagnostic) return std::string(text);
  std::size_t cut = text.substr(0, kMaxDiagnostic + 1).rfind('\n');
  if (cut == std::string_view::npos || cut < kMaxDiagnostic / 2) {
    cut = kMaxDiagnostic;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  }
  return std::string(text.substr(0, cut)) + "\n[" + std::to_string(text.size() - cut) +
         " more bytes of nft output left out]";
}

// nft's own diagnostic first, then how the run ended: "<output> - exit status 1".
Error runError(const CommandResult& result) {
  return Error::Wrap(capDiagnostic(trimSpace(result.output)) + " - ", *result.error);
}

asio::awaitable<CommandResult> runNft(const Service& service, std::string_view operation,
                                      detail::NftInvocation invocation) {
  std::unique_ptr<Command> command = service.CommandFunc("nft", std::move(invocation.args));
  if (invocation.input) command->SetInputSource(std::move(invocation.input));
  auto start = std::chrono::steady_clock::now();
  CommandResult result = co_await command->Run();
  if (service.Observer) {
    RunOutcome outcome = !result.error                      ? RunOutcome::Ok
                         : result.outcome == RunOutcome::Ok ? RunOutcome::Failed
                                                            : result.outcome;
    service.Observer->Ran(
        operation, outcome,
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  co_return result;
}

// A change is let finish even when its caller goes away: nft applies it whole or not at all,
// so stopping it gains nothing, while the sets must end up as the change says or as before.
asio::awaitable<Status> runCommands(const Service& service, std::string_view operation,
                                    const std::vector<detail::NftCommand>& commands) {
  // Asked per run: the room follows the stack limit, which may change while the agent runs.
  const detail::ArgLimits limits = detail::SystemArgLimits();
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  CommandResult result =
      co_await runNft(service, operation, detail::BuildInvocation(commands, limits));
  co_await asio::this_coro::reset_cancellation_state();
  if (result.error) co_return runError(result);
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

// The structure of the bridge family, no elements: what the readiness check and the check
// before a change with a timeout read.
detail::NftInvocation structureListing() {
  return {{"-j", "-t", "list", "ruleset", "bridge"}, nullptr};
}

}  // namespace

asio::awaitable<Status> Service::changeElements(std::string_view verb, std::string_view set,
                                                const detail::ElementList& elements) const {
  std::vector<detail::NftCommand> commands{{setWords(verb, "element", set), elements}};
  co_return co_await runCommands(*this, verb, commands);
}

asio::awaitable<Status> Service::addElements(std::string_view set,
                                             const detail::ElementList& elements) const {
  co_return co_await changeElements("add", set, elements);
}

asio::awaitable<Status> Service::deleteElements(std::string_view set,
                                                const detail::ElementList& elements) const {
  co_return co_await changeElements("delete", set, elements);
}

asio::awaitable<Status> Service::flushSet(std::string_view set) const {
  std::vector<detail::NftCommand> commands{{setWords("flush", "set", set), std::nullopt}};
  co_return co_await runCommands(*this, "flush", commands);
}

template <class List>
asio::awaitable<Result<std::optional<List>>> Service::listSet(
    std::string_view set, Result<std::optional<List>> (*parse)(std::string_view)) const {
  detail::NftInvocation invocation{
      {"-j", "list", "set", "bridge", "vyn_firewall", std::string(set)}, nullptr};
  CommandResult result = co_await runNft(*this, "list", std::move(invocation));
  if (result.error) co_return runError(result);
  Result<std::optional<List>> parsed = parse(result.output);
  if (parsed && Observer) Observer->SetSize(set, *parsed ? std::ssize(**parsed) : 0);
  co_return parsed;
}

template <class List>
asio::awaitable<Result<std::optional<List>>> Service::listBoth(
    Result<std::optional<List>> (*parse)(std::string_view)) const {
  std::optional<List> lists[2];
  std::string_view sets[2] = {kSetIPv4, kSetIPv6};
  for (int i = 0; i < 2; ++i) {
    Result<std::optional<List>> listed = co_await listSet(sets[i], parse);
    if (!listed)
      co_return Error::Wrap("failed to list " + std::string(sets[i]) + ": ", listed.error());
    lists[i] = std::move(*listed);
  }
  co_return concat(std::move(lists[0]), std::move(lists[1]));
}

asio::awaitable<Result<json::OptionalStrings>> Service::listElements(std::string_view set) const {
  co_return co_await listSet(set, &parseNftJSON);
}

asio::awaitable<Result<json::OptionalStrings>> Service::ListBlocked() const {
  co_return co_await listBoth(&parseNftJSON);
}

asio::awaitable<Result<OptionalEntries>> Service::ListBlockedEntries() const {
  co_return co_await listBoth(&parseNftEntries);
}

asio::awaitable<Status> Service::CheckReady() const {
  CommandResult result = co_await runNft(*this, "check", structureListing());
  if (result.error) {
    if (result.outcome == RunOutcome::NotFound) {
      co_return Error::Wrap("nft not found: ", *result.error);
    }
    co_return Error::Wrap("nft failed: ", runError(result));
  }
  std::vector<std::string> problems = RulesetProblems(result.output);
  if (problems.empty()) co_return std::nullopt;
  std::string joined;
  for (const std::string& p : problems) joined += (joined.empty() ? "" : "; ") + p;
  co_return Error(joined);
}

asio::awaitable<Status> Service::requireTimeoutFlag(std::optional<std::int64_t> timeout, bool ipv4,
                                                    bool ipv6) const {
  std::vector<std::string_view> sets;
  if (ipv4) sets.push_back(kSetIPv4);
  if (ipv6) sets.push_back(kSetIPv6);
  if (!timeout || sets.empty()) co_return std::nullopt;
  CommandResult result = co_await runNft(*this, "check", structureListing());
  if (result.error) co_return Error::Wrap("failed to read the sets' flags: ", runError(result));
  RulesetShape shape = ReadRuleset(result.output);
  std::string lacking;
  for (std::string_view set : sets) {
    auto it = shape.sets.find(std::string(set));
    if (it == shape.sets.end() || it->second.timeout) continue;
    lacking += (lacking.empty() ? "" : "; ") + ("set " + std::string(set)) +
               " lacks the timeout flag, so it cannot hold blocks that expire";
  }
  if (lacking.empty()) co_return std::nullopt;
  co_return Error(lacking, ErrorKind::Conflict);
}

asio::awaitable<Result<Partition>> Service::changeBothSets(
    const json::TextList& cidrs, SetChange change, std::string_view action,
    std::optional<std::int64_t> timeout) const {
  Result<Partition> partition = partitionCIDRs(cidrs);
  if (!partition) co_return partition.error();
  if (Status err = co_await requireTimeoutFlag(timeout, partition->ipv4 > 0, partition->ipv6 > 0)) {
    co_return *err;
  }
  const std::string suffix = TimeoutSuffix(timeout);
  if (partition->ipv4 > 0) {
    detail::ElementList elements{&cidrs, partition->families, Family::IPv4, suffix};
    if (Status err = co_await (this->*change)(kSetIPv4, elements)) {
      co_return Error::Wrap("failed to " + std::string(action) + " IPv4 elements: ", *err);
    }
  }
  if (partition->ipv6 > 0) {
    detail::ElementList elements{&cidrs, partition->families, Family::IPv6, suffix};
    if (Status err = co_await (this->*change)(kSetIPv6, elements)) {
      co_return Error::Wrap("failed to " + std::string(action) + " IPv6 elements: ", *err);
    }
  }
  co_return std::move(partition);
}

asio::awaitable<Result<Partition>> Service::BlockSMTP(const json::TextList& cidrs,
                                                      std::optional<std::int64_t> timeout) const {
  co_return co_await changeBothSets(cidrs, &Service::addElements, "add", timeout);
}

asio::awaitable<Result<Partition>> Service::UnblockSMTP(const json::TextList& cidrs) const {
  co_return co_await changeBothSets(cidrs, &Service::deleteElements, "remove");
}

asio::awaitable<Result<SyncCounts>> Service::SyncBlocked(
    const json::TextList& cidrs, std::optional<std::int64_t> timeout) const {
  Result<Partition> partition = partitionCIDRs(cidrs);
  if (!partition) co_return partition.error();

  SyncCounts counts{static_cast<std::int64_t>(partition->ipv4),
                    static_cast<std::int64_t>(partition->ipv6)};
  if (Status err = co_await requireTimeoutFlag(timeout, counts.ipv4 > 0, counts.ipv6 > 0)) {
    co_return *err;
  }
  const std::string suffix = TimeoutSuffix(timeout);

  std::vector<detail::NftCommand> commands{{setWords("flush", "set", kSetIPv4), std::nullopt},
                                           {setWords("flush", "set", kSetIPv6), std::nullopt}};
  if (counts.ipv4 > 0) {
    commands.push_back({setWords("add", "element", kSetIPv4),
                        detail::ElementList{&cidrs, partition->families, Family::IPv4, suffix}});
  }
  if (counts.ipv6 > 0) {
    commands.push_back({setWords("add", "element", kSetIPv6),
                        detail::ElementList{&cidrs, partition->families, Family::IPv6, suffix}});
  }
  if (Status err = co_await runCommands(*this, "sync", commands)) {
    co_return Error::Wrap("failed to sync sets: ", *err);
  }
  if (Observer) {
    // The texts given, which may repeat a network: the next listing gives the exact size.
    Observer->SetSize(kSetIPv4, counts.ipv4);
    Observer->SetSize(kSetIPv6, counts.ipv6);
  }
  co_return counts;
}

Service NewService(std::vector<std::string> environment, std::chrono::milliseconds timeLimit) {
  return Service{Bounded(ProcessLauncher(std::move(environment), timeLimit), kConcurrentRuns)};
}

}  // namespace vyn::firewall
