#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "acme/transport.hpp"
#include "base/error.hpp"

namespace vyn::acme {

using WallTime = std::chrono::system_clock::time_point;

// When a certificate valid from notBefore to notAfter is renewed: once the smaller of lead and a
// third of its lifetime remains, less jitter. A 90-day certificate is renewed 30 days ahead, a
// 6-day one 2 days ahead; an authority's short certificates never make every day a renewal day.
WallTime RenewalTime(WallTime notBefore, WallTime notAfter, std::chrono::hours lead,
                     std::chrono::milliseconds jitter);

// How long to wait after the given count of failed orders in a row (at least 1): first, doubled
// for each further failure, at most last.
std::chrono::seconds BackoffDelay(int failures, std::chrono::seconds first,
                                  std::chrono::seconds last);

// How often an order or an authorization is looked at while it is pending or processing: 1 s,
// doubled each time, at most a minute; a Retry-After may only make the wait longer.
std::chrono::seconds PollInterval(int polls);

// The bounds of a Retry-After an authority may ask for.
inline constexpr std::chrono::seconds kRetryAfterMin{1}, kRetryAfterMax{3600};

// Retry-After as delay-seconds or an HTTP-date (RFC 9110 10.2.3) seen at now, within
// [kRetryAfterMin, kRetryAfterMax]; none when absent or neither form.
std::optional<std::chrono::seconds> RetryAfter(const HttpReply& reply, WallTime now);

// A time in RFC 3339 form ("2025-01-02T04:00:00Z", fractions and offsets allowed).
std::optional<WallTime> ParseRFC3339(std::string_view text);

// An ACME Renewal Information window (RFC 9773 4.2): renew at a time between start and end.
struct RenewalWindow {
  WallTime start, end;
};
// The suggestedWindow of a renewalInfo answer; an error when it is missing, malformed or ends
// before it starts.
Result<RenewalWindow> ReadRenewalWindow(std::string_view json);

}  // namespace vyn::acme
