#include "firewall/nft_run.hpp"

#include <chrono>
#include <string>

#include "base/text.hpp"
#include "firewall/service.hpp"

namespace vyn::firewall::detail {

namespace {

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

}  // namespace

// nft's own diagnostic first, then how the run ended: "<output> - exit status 1".
Error RunError(const CommandResult& result) {
  return Error::Wrap(capDiagnostic(TrimSpace(result.output)) + " - ", *result.error);
}

asio::awaitable<CommandResult> RunNft(const Service& service, std::string_view operation,
                                      detail::NftInvocation invocation) {
  std::unique_ptr<Command> command = service.CommandFunc("nft", std::move(invocation.args));
  if (invocation.input) command->SetInputSource(std::move(invocation.input));
  const TimeSource* time = service.Observer ? service.Time.get() : nullptr;
  const TimePoint start = time ? time->PreciseNow() : TimePoint{};
  CommandResult result = co_await command->Run();
  if (service.Observer) {
    RunOutcome outcome = !result.error                      ? RunOutcome::Ok
                         : result.outcome == RunOutcome::Ok ? RunOutcome::Failed
                                                            : result.outcome;
    const auto took = time ? time->PreciseNow() - start : TimePoint::duration{};
    service.Observer->Ran(operation, outcome, std::chrono::duration<double>(took).count());
  }
  co_return result;
}

bool Refused(const CommandResult& result) {
  return result.error && (result.outcome == RunOutcome::Failed || result.outcome == RunOutcome::Ok);
}

NftInvocation StructureListing() { return {{"-j", "-t", "list", "ruleset", "bridge"}, nullptr}; }

}  // namespace vyn::firewall::detail
