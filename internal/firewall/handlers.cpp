/*
 * Connects the HTTP routes to the block-set service and writes its results as JSON. The three
 * changing endpoints first bind the body to a request record and stop if that has already been
 * answered; the listing goes straight to the service. Service errors all pass through handleError,
 * which chooses the status, while binding errors are answered with 400 by bindOrReject.
 */
#include "firewall/handlers.hpp"

#include "common/log.hpp"
#include "json/writer.hpp"

namespace vyn::firewall {
namespace {

std::string errorResponse(std::string_view message) {
  json::Writer w;
  w.BeginObject().Key("success").Bool(false).Key("error").String(message).EndObject();
  return w.Take();
}

std::string listResponse(std::string_view key, const json::OptionalStrings& list,
                         std::string_view message) {
  json::Writer w;
  w.BeginObject().Key("success").Bool(true).Key(key).StringList(list);
  // The plain listing passes an empty message, and the key is then left out instead of being sent
  // as "".
  if (!message.empty()) w.Key("message").String(message);
  w.EndObject();
  return w.Take();
}

// With "BlockRequest" and "min" this gives: Key: 'BlockRequest.CIDRs' Error:Field validation for
// 'CIDRs' failed on the 'min' tag.
std::string ruleFailure(std::string_view record, std::string_view tag) {
  return "Key: '" + std::string(record) +
         ".CIDRs' Error:Field validation for 'CIDRs' failed on the '" + std::string(tag) + "' tag";
}

}  // namespace

template <class Req>
Result<Req> BindRequest(std::string_view body) {
  auto bound = json::BindStringList(body, Req::kName, "cidrs");
  if (!bound) return bound.error();
  Req req;
  req.CIDRs = std::move(*bound);
  // No list and an empty list are different cases: the first fails for every record, the second
  // only where kMinOne is set. A sync may therefore send [] to empty the sets, but cannot do so by
  // leaving the list out.
  if (!req.CIDRs) return Error(ruleFailure(Req::kName, "required"));
  if (Req::kMinOne && req.CIDRs->empty()) return Error(ruleFailure(Req::kName, "min"));
  return req;
}

// The template's body is visible only in this source file, so other files can link against just
// the records instantiated here. A new request type needs its own line.
template Result<BlockRequest> BindRequest<BlockRequest>(std::string_view);
template Result<UnblockRequest> BindRequest<UnblockRequest>(std::string_view);
template Result<SyncRequest> BindRequest<SyncRequest>(std::string_view);

namespace {

// Reads and binds the body, or answers (400 with the binder's text, or what the body's failure
// calls for) and gives nothing.
template <class Req>
asio::awaitable<std::optional<Req>> bindOrReject(http::Context& c) {
  if (!co_await c.ReadBody()) co_return std::nullopt;
  auto req = BindRequest<Req>(c.Body());
  if (!req) {
    c.JSON(400, errorResponse("Invalid request: " + req.error().Message()));
    co_return std::nullopt;
  }
  co_return std::move(*req);
}

}  // namespace

bool isValidationError(const Error& err) { return err.Kind() == ErrorKind::Invalid; }

Handler NewHandler(const Service& service) { return Handler(service); }

// The routes capture this, and the handler in turn holds a reference to the service. Both must
// stay alive, and the handler at the same address, for as long as the routes can be called.
void Handler::RegisterRoutes(http::RouterGroup& group) const {
  group.GET("/smtp/blocked", [this](http::Context& c) { return ListBlocked(c); });
  group.POST("/smtp/block", [this](http::Context& c) { return BlockSMTP(c); });
  group.DELETE("/smtp/block", [this](http::Context& c) { return UnblockSMTP(c); });
  group.PUT("/smtp/blocked", [this](http::Context& c) { return SyncBlocked(c); });
}

void Handler::handleError(http::Context& c, std::string_view label, const Error& err) const {
  if (err.Kind() == ErrorKind::Cancelled) {
    // The client has gone; nobody reads an answer, and there is nothing to report.
    c.Resp().suppress = true;
    c.Status(499);
    return;
  }
  // Invalid errors are the caller's to correct and are not logged; any other kind reaching this
  // line is a 500 and leaves a log line with the label of the operation. The caller gets the error
  // text in both cases.
  int status = isValidationError(err) ? 400 : 500;
  if (status == 500) LogPrint("ERROR " + std::string(label) + ": " + err.Message());
  c.JSON(status, errorResponse(err.Message()));
}

asio::awaitable<void> Handler::ListBlocked(http::Context& c) const {
  auto list = co_await service.ListBlocked();
  if (!list) {
    handleError(c, "smtp/blocked list", list.error());
    co_return;
  }
  c.JSON(200, listResponse("cidrs", *list, ""));
}

asio::awaitable<void> Handler::BlockSMTP(http::Context& c) const {
  auto req = co_await bindOrReject<BlockRequest>(c);
  if (!req) co_return;
  // Dereferencing CIDRs is valid because BindRequest has refused a request without a list. The
  // answer carries the list the service returns, not the one in the request.
  auto blocked = co_await service.BlockSMTP(*req->CIDRs);
  if (!blocked) {
    handleError(c, "smtp/block", blocked.error());
    co_return;
  }
  c.JSON(200, listResponse("blocked", *blocked, "SMTP blocked"));
}

asio::awaitable<void> Handler::UnblockSMTP(http::Context& c) const {
  auto req = co_await bindOrReject<UnblockRequest>(c);
  if (!req) co_return;
  auto unblocked = co_await service.UnblockSMTP(*req->CIDRs);
  if (!unblocked) {
    handleError(c, "smtp/unblock", unblocked.error());
    co_return;
  }
  c.JSON(200, listResponse("unblocked", *unblocked, "SMTP unblocked"));
}

asio::awaitable<void> Handler::SyncBlocked(http::Context& c) const {
  auto req = co_await bindOrReject<SyncRequest>(c);
  if (!req) co_return;
  // Unlike block and unblock, a sync yields counts per family, so the answer is built here and not
  // by listResponse.
  auto counts = co_await service.SyncBlocked(*req->CIDRs);
  if (!counts) {
    handleError(c, "smtp/sync", counts.error());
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

}  // namespace vyn::firewall
