#include "firewall/lookup.hpp"

#include "firewall/service.hpp"

namespace vyn::firewall {

std::optional<LookupAddress> ParseLookupAddress(std::string_view) { return std::nullopt; }

asio::awaitable<Result<LookupAnswer>> Service::Lookup(const LookupAddress&) const {
  co_return Error("not built yet");
}

}  // namespace vyn::firewall
