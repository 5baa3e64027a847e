/*
 * Answers whether one address is blocked. The ip parameter is parsed, the service is asked, and
 * the result goes out as JSON. When metrics are set, the result is counted too; bad input ends
 * with 400 before the service is reached.
 */
#include "agent/answers.hpp"
#include "agent/handlers.hpp"
#include "json/writer.hpp"

namespace vyn::agent {

namespace {

// expires_in and reason depend on cidr, so an address that is not blocked gets just success and
// blocked.
std::string lookupResponse(const firewall::LookupAnswer& answer) {
  json::Writer w;
  w.BeginObject().Key("success").Bool(true).Key("blocked").Bool(answer.cidr.has_value());
  if (answer.cidr) w.Key("cidr").String(*answer.cidr);
  if (answer.cidr && answer.expiresIn) w.Key("expires_in").Int(*answer.expiresIn);
  if (answer.cidr && answer.reason) w.Key("reason").String(*answer.reason);
  w.EndObject();
  return w.Take();
}

}  // namespace

asio::awaitable<void> Handler::Lookup(http::Context& c) const {
  auto count = [this](std::string_view result) {
    if (metrics_) metrics_->Lookup(result);
  };
  std::optional<std::string> ip = c.Query("ip");
  std::optional<firewall::LookupAddress> address;
  if (ip) address = firewall::ParseLookupAddress(*ip);
  // Covers both a missing ip parameter and one that does not parse, since address stays empty in
  // either case.
  if (!address) {
    count("failed");
    c.JSON(400, errorResponse("Invalid request: ip must be an IPv4 or IPv6 address"));
    co_return;
  }
  Result<firewall::LookupAnswer> answer = co_await service.Lookup(*address);
  if (!answer) {
    // A client that went away was answered nothing, so its lookup neither failed nor found.
    if (answer.error().Kind() != ErrorKind::Cancelled) count("failed");
    answerError(c, "smtp/lookup", answer.error());
    co_return;
  }
  count(answer->cidr ? "blocked" : "not_blocked");
  c.JSON(200, lookupResponse(*answer));
}

}  // namespace vyn::agent
