#include "firewall/service.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>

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
  if (invocation.input) command->SetInput(std::move(*invocation.input));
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

json::OptionalStrings concat(json::OptionalStrings first, json::OptionalStrings second) {
  if (!first) return second;
  if (second) {
    first->insert(first->end(), std::make_move_iterator(second->begin()),
                  std::make_move_iterator(second->end()));
  }
  return first;
}

}  // namespace

asio::awaitable<Status> Service::changeElements(std::string_view verb, std::string_view set,
                                                const std::vector<std::string>& cidrs) const {
  std::vector<detail::NftCommand> commands{
      {setWords(verb, "element", set), detail::ElementList{cidrs}}};
  co_return co_await runCommands(*this, verb, commands);
}

asio::awaitable<Status> Service::addElements(std::string_view set,
                                             const std::vector<std::string>& cidrs) const {
  co_return co_await changeElements("add", set, cidrs);
}

asio::awaitable<Status> Service::deleteElements(std::string_view set,
                                                const std::vector<std::string>& cidrs) const {
  co_return co_await changeElements("delete", set, cidrs);
}

asio::awaitable<Status> Service::flushSet(std::string_view set) const {
  std::vector<detail::NftCommand> commands{{setWords("flush", "set", set), std::nullopt}};
  co_return co_await runCommands(*this, "flush", commands);
}

asio::awaitable<Result<json::OptionalStrings>> Service::listElements(std::string_view set) const {
  detail::NftInvocation invocation{
      {"-j", "list", "set", "bridge", "vyn_firewall", std::string(set)}, std::nullopt};
  CommandResult result = co_await runNft(*this, "list", std::move(invocation));
  if (result.error) co_return runError(result);
  Result<json::OptionalStrings> parsed = parseNftJSON(result.output);
  if (parsed && Observer) Observer->SetSize(set, *parsed ? std::ssize(**parsed) : 0);
  co_return parsed;
}

asio::awaitable<Result<json::OptionalStrings>> Service::ListBlocked() const {
  json::OptionalStrings lists[2];
  std::string_view sets[2] = {kSetIPv4, kSetIPv6};
  for (int i = 0; i < 2; ++i) {
    Result<json::OptionalStrings> listed = co_await listElements(sets[i]);
    if (!listed)
      co_return Error::Wrap("failed to list " + std::string(sets[i]) + ": ", listed.error());
    lists[i] = std::move(*listed);
  }
  co_return concat(std::move(lists[0]), std::move(lists[1]));
}

asio::awaitable<Status> Service::CheckReady() const {
  detail::NftInvocation invocation{{"-j", "-t", "list", "ruleset", "bridge"}, std::nullopt};
  CommandResult result = co_await runNft(*this, "check", std::move(invocation));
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

asio::awaitable<Result<json::OptionalStrings>> Service::changeBothSets(
    const std::vector<std::string>& cidrs, SetChange change, std::string_view action) const {
  Result<Partition> partition = partitionCIDRs(cidrs);
  if (!partition) co_return partition.error();
  if (partition->ipv4) {
    if (Status err = co_await (this->*change)(kSetIPv4, *partition->ipv4)) {
      co_return Error::Wrap("failed to " + std::string(action) + " IPv4 elements: ", *err);
    }
  }
  if (partition->ipv6) {
    if (Status err = co_await (this->*change)(kSetIPv6, *partition->ipv6)) {
      co_return Error::Wrap("failed to " + std::string(action) + " IPv6 elements: ", *err);
    }
  }
  co_return concat(std::move(partition->ipv4), std::move(partition->ipv6));
}

asio::awaitable<Result<json::OptionalStrings>> Service::BlockSMTP(
    const std::vector<std::string>& cidrs) const {
  co_return co_await changeBothSets(cidrs, &Service::addElements, "add");
}

asio::awaitable<Result<json::OptionalStrings>> Service::UnblockSMTP(
    const std::vector<std::string>& cidrs) const {
  co_return co_await changeBothSets(cidrs, &Service::deleteElements, "remove");
}

asio::awaitable<Result<SyncCounts>> Service::SyncBlocked(
    const std::vector<std::string>& cidrs) const {
  // Families only, not a partitioned copy: a sync may carry a million texts.
  Result<std::vector<Family>> families = classifyCIDRs(cidrs);
  if (!families) co_return families.error();

  SyncCounts counts;
  for (Family family : *families) ++(family == Family::IPv4 ? counts.ipv4 : counts.ipv6);

  std::vector<detail::NftCommand> commands{{setWords("flush", "set", kSetIPv4), std::nullopt},
                                           {setWords("flush", "set", kSetIPv6), std::nullopt}};
  if (counts.ipv4 > 0) {
    commands.push_back({setWords("add", "element", kSetIPv4),
                        detail::ElementList{cidrs, *families, Family::IPv4}});
  }
  if (counts.ipv6 > 0) {
    commands.push_back({setWords("add", "element", kSetIPv6),
                        detail::ElementList{cidrs, *families, Family::IPv6}});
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
