#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "json/bind.hpp"

namespace vyn::firewall {

// The longest a block may be given: a year. Longer is better said as a permanent block.
constexpr std::int64_t kMaxTimeout = 31536000;

// A request's "timeout": absent, or a whole number of seconds from 1 to kMaxTimeout written as
// a JSON integer. Anything else (0, a negative or fractional number, an exponent, a string) is
// an Invalid error that names the field.
Result<std::optional<std::int64_t>> ParseTimeout(const json::RawMember& member);

// What follows each network in an nft element list so that the kernel removes it when the time
// is up: " timeout 3600s". Empty for a permanent block.
std::string TimeoutSuffix(std::optional<std::int64_t> seconds);

}  // namespace vyn::firewall
