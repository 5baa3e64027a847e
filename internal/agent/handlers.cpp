/*
 * Serves the HTTP routes that list, block, unblock, replace and look up blocked networks, and the
 * readiness probe. A change binds its body, checks If-Match, calls the service, calls changed()
 * and then answers, while an AuditLine gathers what happened. Listings and readiness checks go
 * through shared runs, so requests that come together can be answered by one run. Error kinds
 * become HTTP statuses in errorAnswer, and answerWith sends the result or, for a client that has
 * gone, suppresses it.
 */
#include "agent/handlers.hpp"

#include <chrono>
#include <mutex>

#include "agent/answers.hpp"
#include "agent/etag.hpp"
#include "base/log.hpp"
#include "firewall/expiry.hpp"
#include "firewall/reason.hpp"
#include "json/writer.hpp"

namespace vyn::agent {

using namespace vyn::firewall;
namespace {

std::string listResponse(std::string_view key, const json::OptionalStrings& list,
                         std::string_view message) {
  json::Writer w;
  w.BeginObject().Key("success").Bool(true).Key(key).StringList(list);
  if (!message.empty()) w.Key("message").String(message);
  w.EndObject();
  return w.Take();
}

// {"success":true,"<key>":[...],"message":"..."} with the texts of a change, IPv4 first; null
// for none.
std::string changeResponse(std::string_view key, const json::TextList& texts,
                           const Partition& partition, std::string_view message) {
  json::Writer w;
  // Texts that are networks need no escapes: each takes itself, its quotes and a comma.
  w.Reserve(64 + key.size() + message.size() + texts.TextBytes() + 3 * texts.size());
  w.BeginObject().Key("success").Bool(true).Key(key);
  if (texts.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    ForEachByFamily(texts, partition, [&](std::string_view text) { w.String(text); });
    w.EndArray();
  }
  w.Key("message").String(message).EndObject();
  return w.Take();
}

// {"success":true,"entries":[{"cidr":"...","expires_in":N,"reason":"..."},...]},
// "expires_in" only for networks that expire, "reason" only for those that have one.
std::string entriesResponse(const OptionalEntries& entries) {
  json::Writer w;
  w.BeginObject().Key("success").Bool(true).Key("entries").BeginArray();
  // A null listing still gives an empty "entries" array, so clients need not handle null here.
  if (entries) {
    for (const ListedEntry& entry : *entries) {
      w.BeginObject().Key("cidr").String(entry.cidr);
      if (entry.expiresIn) w.Key("expires_in").Int(*entry.expiresIn);
      if (entry.reason) w.Key("reason").String(*entry.reason);
      w.EndObject();
    }
  }
  w.EndArray().EndObject();
  return w.Take();
}

constexpr std::string_view kPreconditionFailed =
    "Precondition failed: the blocked sets have changed since the ETag given in If-Match";

// For the record Req and the tag min the text reads: Key: 'Req.CIDRs' Error:Field validation for
// 'CIDRs' failed on the 'min' tag.
std::string ruleFailure(std::string_view record, std::string_view tag) {
  return "Key: '" + std::string(record) +
         ".CIDRs' Error:Field validation for 'CIDRs' failed on the '" + std::string(tag) + "' tag";
}

}  // namespace

// Turns a JSON body into a request of type Req, whose constants kName, kTimeout and kMinOne decide
// which members are looked for and which rules hold. The checks stop at the first failure, in the
// order list, timeout, reason, so a body with several mistakes reports the earliest of these.
template <class Req>
Result<Req> BindRequest(std::string_view body) {
  // Where networks are added, the timeout and the reason.
  json::RawMember extras[] = {{"timeout"}, {"reason"}};
  // A type without kTimeout passes an empty span, so the binder is not asked for "timeout" or
  // "reason".
  auto bound = json::BindStringList(
      body, Req::kName, "cidrs", Req::kTimeout ? std::span(extras) : std::span<json::RawMember>());
  if (!bound) return bound.error();
  Req req;
  req.CIDRs = std::move(*bound);
  // No list at all and an empty list are told apart: the first fails for every type with
  // "required", the second only for types with kMinOne, with "min".
  if (!req.CIDRs) return Error(ruleFailure(Req::kName, "required"));
  if (Req::kMinOne && req.CIDRs->empty()) return Error(ruleFailure(Req::kName, "min"));
  // This has to be if constexpr: a request type without kTimeout need not have the Timeout and
  // Reason members used inside.
  if constexpr (Req::kTimeout) {
    auto seconds = ParseTimeout(extras[0]);
    if (!seconds) return seconds.error();
    req.Timeout = *seconds;
    auto reason = ParseReason(extras[1]);
    if (!reason) return reason.error();
    req.Reason = std::move(*reason);
  }
  return req;
}

// The template's body is in this source file, so other sources can link only to the types
// instantiated here; a new request type needs its own line.
template Result<BlockRequest> BindRequest<BlockRequest>(std::string_view);
template Result<UnblockRequest> BindRequest<UnblockRequest>(std::string_view);
template Result<SyncRequest> BindRequest<SyncRequest>(std::string_view);

namespace {

// Reads and binds the body, or answers (400 with the binder's text, or what the body's failure
// calls for) and gives nothing.
template <class Req>
asio::awaitable<std::optional<Req>> bindOrReject(http::Context& c, AuditLine& audit) {
  // Every way out without a request notes the failure in the audit line first, so callers just
  // return when they get nothing.
  if (!co_await c.ReadBody()) {
    audit.Failed("the request body could not be read");
    co_return std::nullopt;
  }
  // The body goes as soon as it is bound: the list holds all that the change needs, and a change
  // that waits for the lock or for nft would otherwise hold both.
  auto req = BindRequest<Req>(c.TakeBody());
  if (!req) {
    const std::string message = "Invalid request: " + req.error().Message();
    audit.Failed(message);
    c.JSON(400, errorResponse(message));
    co_return std::nullopt;
  }
  std::optional<std::string> reason;
  if constexpr (Req::kTimeout) reason = req->Reason;
  audit.Request(*req->CIDRs, reason);
  co_return std::move(*req);
}

// "true" or "false", or absent (false); anything else answers 400 and gives nothing.
std::optional<bool> flagQuery(http::Context& c, std::string_view name, AuditLine* audit = nullptr) {
  // The match is exact, so "TRUE" or "1" is answered with 400 rather than read as a guess. A
  // caller must tell an empty result, already answered, from a false one.
  std::optional<std::string> value = c.Query(name);
  if (!value || *value == "false") return false;
  if (*value == "true") return true;
  const std::string message = "Invalid request: " + std::string(name) + " must be true or false";
  if (audit) audit->Failed(message);
  c.JSON(400, errorResponse(message));
  return std::nullopt;
}

}  // namespace

bool isValidationError(const Error& err) { return err.Kind() == ErrorKind::Invalid; }

// The last readiness answer and when it was made, and the check under way.
struct Handler::ReadyCache {
  // The check holds a reference to the service, which must therefore outlive this cache. A failed
  // check is an Answer like a good one, with status 503, and so is cached in the same way.
  ReadyCache(const Service& service, std::shared_ptr<const TimeSource> time)
      : time(std::move(time)), check([&service]() -> asio::awaitable<Answer> {
          Status err = co_await service.CheckReady();
          json::Writer w;
          w.BeginObject().Key("ready").Bool(!err);
          if (err) w.Key("error").String(err->Message());
          w.EndObject();
          co_return Answer{err ? 503 : 200, std::make_shared<const std::string>(w.Take())};
        }) {}

  // Probes may come by the hundred a second; nft runs at most once a second for them.
  static constexpr std::chrono::seconds kFresh{1};
  const std::shared_ptr<const TimeSource> time;
  std::mutex mu;
  // last is null until a first check has given an answer, and madeAt means nothing before that.
  // Both are read and written under mu.
  std::shared_ptr<const Answer> last;
  TimePoint madeAt;
  async::SharedRun<Answer> check;
};

// The service is kept by reference and must outlive the handler and its shared runs. The run
// functions capture the service and not this, so they do not depend on where the handler itself
// lives.
Handler::Handler(const Service& service, std::shared_ptr<const TimeSource> time,
                 std::shared_ptr<metrics::AgentMetrics> metrics)
    : service(service),
      time_(time),
      metrics_(std::move(metrics)),
      changes_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      listing_(std::make_shared<async::SharedRun<Answer>>([&service]() -> asio::awaitable<Answer> {
        auto list = co_await service.ListBlocked();
        if (!list) co_return errorAnswer("smtp/blocked list", list.error());
        // The tag is made from the same list as the body, so the two always describe one state,
        // whatever changes follow.
        co_return Answer{200, std::make_shared<const std::string>(listResponse("cidrs", *list, "")),
                         ContentTag(*list)};
      })),
      detail_(std::make_shared<async::SharedRun<Answer>>([&service]() -> asio::awaitable<Answer> {
        auto entries = co_await service.ListBlockedEntries();
        if (!entries) co_return errorAnswer("smtp/blocked list", entries.error());
        co_return Answer{200, std::make_shared<const std::string>(entriesResponse(*entries)),
                         ContentTag(*entries)};
      })),
      ready_(std::make_shared<ReadyCache>(service, std::move(time))),
      writer_(std::make_shared<async::AsyncSlots>(1)) {}

Handler NewHandler(const Service& service, std::shared_ptr<const TimeSource> time,
                   std::shared_ptr<metrics::AgentMetrics> metrics) {
  return Handler(service, std::move(time), std::move(metrics));
}

// The route captures this, so the handler must stay alive, and at the same address, for as long as
// the router may call it. The same holds for RegisterRoutes.
void Handler::RegisterReadiness(http::RouterGroup& group) const {
  group.GET("/ready", [this](http::Context& c) { return Ready(c); });
}

asio::awaitable<void> Handler::Ready(http::Context& c) const {
  std::shared_ptr<const Answer> answer;
  {
    // The mutex guards just the look at the cache and is released before the co_await below; held
    // across it, it would block the threads of other probes while the check runs.
    std::lock_guard lock(ready_->mu);
    if (ready_->last && ready_->time->Now() - ready_->madeAt < ReadyCache::kFresh) {
      answer = ready_->last;
    }
  }
  if (!answer) {
    // Generation 0 always: a probe joins whatever check is under way.
    answer = co_await ready_->check.Join(0);
    // A run that gives no answer leaves the cache as it was. The age counts from the end of the
    // check, so an answer 0.9 seconds old is reused and one exactly a second old is not.
    if (answer) {
      std::lock_guard lock(ready_->mu);
      ready_->last = answer;
      ready_->madeAt = ready_->time->Now();
    }
  }
  answerWith(c, answer);
}

void Handler::RegisterRoutes(http::RouterGroup& group) const {
  group.GET("/smtp/blocked", [this](http::Context& c) { return ListBlocked(c); });
  group.POST("/smtp/block", [this](http::Context& c) { return BlockSMTP(c); });
  group.DELETE("/smtp/block", [this](http::Context& c) { return UnblockSMTP(c); });
  group.PUT("/smtp/blocked", [this](http::Context& c) { return SyncBlocked(c); });
  group.GET("/smtp/lookup", [this](http::Context& c) { return Lookup(c); });
}

// Maps an error to an answer: Invalid gives 400, Conflict 409 and anything else 500, which alone
// is logged. The shared listings call this inside their run, so a failure there is logged per run
// and not per waiting request.
Handler::Answer Handler::errorAnswer(std::string_view label, const Error& err) {
  // The client has gone; nobody reads an answer, and there is nothing to report.
  if (err.Kind() == ErrorKind::Cancelled) return Answer{0, nullptr};
  int status = isValidationError(err) ? 400 : err.Kind() == ErrorKind::Conflict ? 409 : 500;
  if (status == 500)
    LogPrint(LogLevel::Error, "ERROR " + std::string(label) + ": " + err.Message());
  return Answer{status, std::make_shared<const std::string>(errorResponse(err.Message()))};
}

void Handler::answerWith(http::Context& c, const std::shared_ptr<const Answer>& answer) {
  // A null answer and one without a body both mean that nobody is waiting. The response is
  // suppressed, and 499 is set as its status in place of the 0 that errorAnswer gives.
  if (!answer || !answer->body) {
    c.Resp().suppress = true;
    c.Status(499);
    return;
  }
  if (!answer->etag.empty()) c.SetHeader("ETag", answer->etag);
  c.SharedJSON(answer->status, answer->body);
}

// Decides whether a change may go ahead; on false the response is already settled and the caller
// must just return. The slot goes into the caller's hold, not a local, so that it lasts past this
// check and covers the change itself. Otherwise two requests with the same If-Match could both
// pass the check before either one changed anything.
asio::awaitable<bool> Handler::preconditionHolds(http::Context& c, std::string_view label,
                                                 std::optional<async::SlotHold>& hold,
                                                 AuditLine& audit) const {
  std::string_view ifMatch = c.Header("If-Match");
  // Without If-Match there is nothing to compare, so neither the slot nor a listing is needed.
  if (ifMatch.empty()) co_return true;
  if (!co_await writer_->Acquire()) {
    answerWith(c, nullptr);  // the client went away while waiting
    co_return false;
  }
  // The hold is made only after Acquire has succeeded, so a request that gave up waiting holds no
  // slot.
  hold.emplace(*writer_);
  // Read now, not shared with a listing under way: the check must see every change so far.
  auto current = co_await service.ListBlocked();
  if (!current) {
    answerError(c, label, current.error(), &audit);
    co_return false;
  }
  std::string tag = ContentTag(*current);
  if (IfMatchHolds(ifMatch, tag)) co_return true;
  // The 412 carries the current tag, so the client learns which state it is up against.
  c.SetHeader("ETag", tag);
  audit.Failed(kPreconditionFailed);
  c.JSON(412, errorResponse(kPreconditionFailed));
  co_return false;
}

void Handler::answerError(http::Context& c, std::string_view label, const Error& err,
                          AuditLine* audit) const {
  // A cancelled request is not noted as a failure here, in line with errorAnswer, which does not
  // log it.
  if (audit && err.Kind() != ErrorKind::Cancelled) audit->Failed(err.Message());
  answerWith(c, std::make_shared<const Answer>(errorAnswer(label, err)));
}

asio::awaitable<void> Handler::ListBlocked(http::Context& c) const {
  std::optional<bool> detail = flagQuery(c, "detail");
  if (!detail) co_return;
  async::SharedRun<Answer>& run = *detail ? *detail_ : *listing_;
  // The change count goes along so that a request arriving after a change is not given a listing
  // begun before it. Ready passes 0 instead because any check under way will do for a probe.
  answerWith(c, co_await run.Join(changes_->load(std::memory_order_acquire)));
}

asio::awaitable<void> Handler::BlockSMTP(http::Context& c) const {
  AuditLine audit(c, *time_, "block");
  auto req = co_await bindOrReject<BlockRequest>(c, audit);
  if (!req) co_return;
  // Declared in the handler's own scope so that a slot taken by the check is kept until the
  // handler returns, after the service call.
  std::optional<async::SlotHold> hold;
  if (!co_await preconditionHolds(c, "smtp/block", hold, audit)) co_return;
  auto blocked = co_await service.BlockSMTP(*req->CIDRs, req->Timeout, req->Reason);
  // Comes before the result is looked at, so a failed call counts as a change too and later
  // listings do not rely on an earlier one.
  changed();
  if (!blocked) {
    answerError(c, "smtp/block", blocked.error(), &audit);
    co_return;
  }
  audit.added = std::ssize(*req->CIDRs);
  // The answer repeats the texts of the request; the partition from the service only sets their
  // order by family.
  c.JSON(200, changeResponse("blocked", *req->CIDRs, *blocked, "SMTP blocked"));
}

asio::awaitable<void> Handler::UnblockSMTP(http::Context& c) const {
  AuditLine audit(c, *time_, "unblock");
  auto req = co_await bindOrReject<UnblockRequest>(c, audit);
  if (!req) co_return;
  std::optional<async::SlotHold> hold;
  if (!co_await preconditionHolds(c, "smtp/unblock", hold, audit)) co_return;
  auto unblocked = co_await service.UnblockSMTP(*req->CIDRs);
  changed();
  if (!unblocked) {
    answerError(c, "smtp/unblock", unblocked.error(), &audit);
    co_return;
  }
  audit.removed = std::ssize(*req->CIDRs);
  c.JSON(200, changeResponse("unblocked", *req->CIDRs, *unblocked, "SMTP unblocked"));
}

asio::awaitable<void> Handler::SyncBlocked(http::Context& c) const {
  // The action is chosen before the flag is validated, so a bad value such as dry_run=yes is
  // refused under the name "replace".
  AuditLine audit(c, *time_, c.Query("dry_run") == "true" ? "replace_dry_run" : "replace");
  std::optional<bool> dryRun = flagQuery(c, "dry_run", &audit);
  if (!dryRun) co_return;
  auto req = co_await bindOrReject<SyncRequest>(c, audit);
  // A dry run branches off before preconditionHolds: it takes no writer slot, never answers 412
  // and does not call changed(). A body that could not be read or bound counts as "refused" in the
  // metrics.
  if (*dryRun) {
    if (!req) {
      if (metrics_) metrics_->DryRun("refused");
      co_return;
    }
    co_await planSync(c, *req, audit);
    co_return;
  }
  if (!req) co_return;
  std::optional<async::SlotHold> hold;
  if (!co_await preconditionHolds(c, "smtp/sync", hold, audit)) co_return;
  auto counts = co_await service.SyncBlocked(*req->CIDRs, req->Timeout, req->Reason);
  changed();
  if (!counts) {
    answerError(c, "smtp/sync", counts.error(), &audit);
    co_return;
  }
  json::Writer w;
  w.BeginObject()
      .Key("success")
      .Bool(true)
      .Key("ipv4_count")
      .Int(counts->ipv4)
      .Key("ipv6_count")
      .Int(counts->ipv6)
      .Key("message")
      .String("SMTP blocked set synced")
      .EndObject();
  c.JSON(200, w.Take());
}

asio::awaitable<void> Handler::planSync(http::Context& c, const SyncRequest& req,
                                        AuditLine& audit) const {
  auto plan = co_await service.PlanSync(*req.CIDRs, req.Timeout, req.Reason);
  if (!plan) {
    // Metrics are optional, hence the null checks. An invalid or conflicting request counts as
    // "refused", other errors as "failed", and a cancelled one is not counted.
    if (metrics_ && plan.error().Kind() != ErrorKind::Cancelled) {
      metrics_->DryRun(isValidationError(plan.error()) || plan.error().Kind() == ErrorKind::Conflict
                           ? "refused"
                           : "failed");
    }
    answerError(c, "smtp/sync dry run", plan.error(), &audit);
    co_return;
  }
  if (metrics_) metrics_->DryRun("ok");
  audit.added = plan->diff.added;
  audit.removed = plan->diff.removed;
  audit.kept = plan->diff.kept;
  // The tag comes from the listing the plan carries, not from a new one, so it belongs with the
  // counts reported beside it.
  const std::string tag = ContentTag(plan->current);
  json::Writer w;
  w.BeginObject()
      .Key("success")
      .Bool(true)
      .Key("dry_run")
      .Bool(true)
      .Key("added")
      .Int(plan->diff.added)
      .Key("removed")
      .Int(plan->diff.removed)
      .Key("kept")
      .Int(plan->diff.kept);
  // Whether a PUT with the same If-Match would be let through now.
  if (std::string_view ifMatch = c.Header("If-Match"); !ifMatch.empty()) {
    // A mismatch is reported as false in a 200 answer, where the real PUT would answer 412.
    // Without If-Match the member is left out.
    w.Key("etag_matches").Bool(IfMatchHolds(ifMatch, tag));
  }
  w.EndObject();
  c.SetHeader("ETag", tag);
  c.JSON(200, w.Take());
}

}  // namespace vyn::agent
