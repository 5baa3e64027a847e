#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "firewall/address.hpp"
#include "firewall/nft_batch.hpp"
#include "process/command.hpp"

namespace vyn::firewall {
struct Service;
}

namespace vyn::firewall::detail {

// Where the blocks live: the host's ruleset owns the table and its sets.
constexpr std::string_view kFamily = "bridge";
constexpr std::string_view kTable = "vyn_firewall";
constexpr std::string_view kSetIPv4 = "smtp_blocked_v4";
constexpr std::string_view kSetIPv6 = "smtp_blocked_v6";
inline std::string_view SetOf(Family family) {
  return family == Family::IPv4 ? kSetIPv4 : kSetIPv6;
}

// One nft run of the service's, told to its Observer under the operation's name.
boost::asio::awaitable<process::CommandResult> RunNft(const Service& service,
                                                      std::string_view operation,
                                                      NftInvocation invocation);

// nft's own diagnostic (capped), then how the run ended: "<output> - exit status 1".
Error RunError(const process::CommandResult& result);

// nft ran and refused the commands, rather than being killed or not found.
bool Refused(const process::CommandResult& result);

// The structure of the bridge family, no elements: what the readiness check and the look at
// the sets' flags read.
NftInvocation StructureListing();

}  // namespace vyn::firewall::detail
