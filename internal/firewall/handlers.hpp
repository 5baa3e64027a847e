#pragma once

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "api/http/engine.hpp"
#include "common/error.hpp"
#include "firewall/service.hpp"
#include "json/bind.hpp"

namespace vyn::firewall {

// Request bodies: one list of networks under "cidrs". The record names appear in the
// validation messages that callers see.
struct BlockRequest {
  static constexpr std::string_view kName = "BlockRequest";
  static constexpr bool kMinOne = true;
  json::OptionalStrings CIDRs;
};
struct UnblockRequest {
  static constexpr std::string_view kName = "UnblockRequest";
  static constexpr bool kMinOne = true;
  json::OptionalStrings CIDRs;
};
struct SyncRequest {
  static constexpr std::string_view kName = "SyncRequest";
  static constexpr bool kMinOne = false;  // an empty list empties both sets
  json::OptionalStrings CIDRs;
};

// The JSON endpoints over the block-set service. Holds no state of its own: the sets are the
// only record.
class Handler {
 public:
  explicit Handler(const Service& service) : service(service) {}

  // GET and PUT "/smtp/blocked", POST and DELETE "/smtp/block", relative to the group.
  void RegisterRoutes(http::RouterGroup& group) const;

  asio::awaitable<void> ListBlocked(http::Context& c) const;
  asio::awaitable<void> BlockSMTP(http::Context& c) const;
  asio::awaitable<void> UnblockSMTP(http::Context& c) const;
  asio::awaitable<void> SyncBlocked(http::Context& c) const;

 private:
  void handleError(http::Context& c, std::string_view label, const Error& err) const;

  const Service& service;
};

Handler NewHandler(const Service& service);

// True when the error was caused by the caller's input rather than by the agent.
bool isValidationError(const Error& err);

// Reads a request record from a body and checks its rules; the error text is what follows
// "Invalid request: " in the answer.
template <class Req>
Result<Req> BindRequest(std::string_view body);

}  // namespace vyn::firewall
