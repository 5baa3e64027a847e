#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/audit.hpp"
#include "async/async_slots.hpp"
#include "async/shared_run.hpp"
#include "base/error.hpp"
#include "base/time_source.hpp"
#include "firewall/service.hpp"
#include "http/engine.hpp"
#include "json/bind.hpp"
#include "metrics/agent.hpp"

namespace vyn::agent {

namespace asio = boost::asio;

// Request bodies: one list of networks under "cidrs" and, where networks are added, an optional
// "timeout" in seconds after which they go again and an optional "reason" kept with each. The
// record names appear in the validation messages that callers see.
struct BlockRequest {
  static constexpr std::string_view kName = "BlockRequest";
  static constexpr bool kMinOne = true;
  static constexpr bool kTimeout = true;
  json::OptionalTexts CIDRs;
  std::optional<std::int64_t> Timeout;
  std::optional<std::string> Reason;
};
struct UnblockRequest {
  static constexpr std::string_view kName = "UnblockRequest";
  static constexpr bool kMinOne = true;
  static constexpr bool kTimeout = false;
  json::OptionalTexts CIDRs;
};
struct SyncRequest {
  static constexpr std::string_view kName = "SyncRequest";
  static constexpr bool kMinOne = false;  // an empty list empties both sets
  static constexpr bool kTimeout = true;
  json::OptionalTexts CIDRs;
  std::optional<std::int64_t> Timeout;
  std::optional<std::string> Reason;
};

// The JSON endpoints over the block-set service. Keeps no record of its own (the sets are the
// only one); it only knows the listing under way, which concurrent GETs share.
class Handler {
 public:
  // time: when a readiness answer was made, so that probes reuse it for a second.
  // metrics: optional; counts lookups and dry runs.
  Handler(const firewall::Service& service, std::shared_ptr<const TimeSource> time,
          std::shared_ptr<metrics::AgentMetrics> metrics = nullptr);

  // GET and PUT "/smtp/blocked", POST and DELETE "/smtp/block", relative to the group; each
  // request that changes the sets leaves an audit line (AuditLine). PUT with "?dry_run=true"
  // tells what it would change and changes nothing. GET with
  // "?detail=true" lists each network with the seconds it has left. GET "/smtp/lookup?ip=A"
  // tells whether A is inside a blocked network.
  void RegisterRoutes(http::RouterGroup& group) const;
  // GET "/ready", relative to the group: 200 {"ready":true} when the table and sets are in
  // place, else 503 {"ready":false,"error":"..."}. One check serves every probe for a second.
  void RegisterReadiness(http::RouterGroup& group) const;

  asio::awaitable<void> ListBlocked(http::Context& c) const;
  asio::awaitable<void> BlockSMTP(http::Context& c) const;
  asio::awaitable<void> UnblockSMTP(http::Context& c) const;
  asio::awaitable<void> SyncBlocked(http::Context& c) const;
  asio::awaitable<void> Lookup(http::Context& c) const;
  asio::awaitable<void> Ready(http::Context& c) const;

 private:
  // An answer rendered once for every request that shares it.
  struct Answer {
    int status = 200;
    std::shared_ptr<const std::string> body;
    std::string etag;  // of a listing
  };

  // The answer for an error, and its log line; no body for a cancelled run.
  static Answer errorAnswer(std::string_view label, const Error& err);
  void answerError(http::Context& c, std::string_view label, const Error& err,
                   AuditLine* audit = nullptr) const;
  // PUT with "?dry_run=true".
  asio::awaitable<void> planSync(http::Context& c, const SyncRequest& req, AuditLine& audit) const;
  // The shared answer, or none at all when the request's client has gone.
  static void answerWith(http::Context& c, const std::shared_ptr<const Answer>& answer);
  // Every change (applied or failed, whole or in part) moves it on: a GET that arrives after a
  // change has answered never shares a listing read before it.
  void changed() const { changes_->fetch_add(1, std::memory_order_acq_rel); }

  // With If-Match: takes the writer lock into hold, lists both sets and compares their tag.
  // False when it has answered already (412, or the listing's failure).
  asio::awaitable<bool> preconditionHolds(http::Context& c, std::string_view label,
                                          std::optional<async::SlotHold>& hold,
                                          AuditLine& audit) const;

  const firewall::Service& service;
  std::shared_ptr<const TimeSource> time_;
  std::shared_ptr<metrics::AgentMetrics> metrics_;
  std::shared_ptr<std::atomic<std::uint64_t>> changes_;

  std::shared_ptr<async::SharedRun<Answer>> listing_;
  std::shared_ptr<async::SharedRun<Answer>> detail_;
  struct ReadyCache;
  std::shared_ptr<ReadyCache> ready_;
  // Conditional writes through this agent one at a time, from their check to their change.
  std::shared_ptr<async::AsyncSlots> writer_;
};

Handler NewHandler(const firewall::Service& service, std::shared_ptr<const TimeSource> time,
                   std::shared_ptr<metrics::AgentMetrics> metrics = nullptr);

// True when the error was caused by the caller's input rather than by the agent.
bool isValidationError(const Error& err);

// Reads a request record from a body and checks its rules; the error text is what follows
// "Invalid request: " in the answer.
template <class Req>
Result<Req> BindRequest(std::string_view body);

}  // namespace vyn::agent
