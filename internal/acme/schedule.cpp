/*
 * Works out when to renew, how long to wait between tries, and what the times in an authority's
 * answers mean. Both date parsers check the fixed layout and the digits first, then hand the
 * numbers to civil, which checks the ranges and the calendar. RetryAfter turns either form of the
 * header into a bounded wait, and ReadRenewalWindow reads both its ends through ParseRFC3339. Text
 * that cannot be read gives no value or an Error.
 */
#include "acme/schedule.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <ctime>

#include "acme/fields.hpp"

namespace vyn::acme {

using namespace std::chrono;

WallTime RenewalTime(WallTime notBefore, WallTime notAfter, hours lead, milliseconds jitter) {
  auto lifetime = notAfter - notBefore;
  // The type is spelled out because hours and the clock's duration differ, and std::min needs one
  // type.
  auto before = std::min<system_clock::duration>(lead, lifetime / 3);
  return notAfter - before - jitter;
}

seconds BackoffDelay(int failures, seconds first, seconds last) {
  seconds wait = first;
  // Doubling stops once last is reached, so a long run of failures cannot overflow. With 1 s and
  // 60 s the wait goes 32, 64, and the final min makes that 60.
  for (int i = 1; i < failures && wait < last; ++i) wait *= 2;
  return std::min(wait, last);
}

// BackoffDelay counts from 1 and polls from 0: 0 gives 1 s, 5 gives 32 s, 6 gives 60 s.
seconds PollInterval(int polls) { return BackoffDelay(polls + 1, seconds(1), minutes(1)); }

namespace {

// all_of holds for an empty range, hence the separate test: without it a missing Retry-After would
// count as zero seconds.
bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The result of from_chars is not looked at: callers pass two or four characters that digits has
// accepted, which always fit an int.
int number(std::string_view s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// In whole seconds: the years an authority may write reach past what WallTime can hold.
std::optional<sys_seconds> civil(int y, int mo, int d, int h, int mi, int s) {
  // The fields come from bare digits, so hours, minutes and seconds need no lower bound. Second
  // 60, a leap second, is let through here and counted as 59 below.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // Refuses days the month does not have, such as 31 April or 29 February 2025.
  if (!date.ok()) return std::nullopt;
  return sys_days(date) + hours(h) + minutes(mi) + seconds(std::min(s, 59));
}

// IMF-fixdate, the one form senders must use: "Sun, 06 Nov 1994 08:49:37 GMT".
std::optional<sys_seconds> parseHTTPDate(std::string_view v) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The length is tested first, since the fixed positions that follow are valid only in a text of
  // 29 characters.
  if (v.size() != 29 || v.substr(3, 2) != ", " || v.substr(25) != " GMT" || v[7] != ' ' ||
      v[11] != ' ' || v[16] != ' ' || v[19] != ':' || v[22] != ':') {
    return std::nullopt;
  }
  auto m = std::find(std::begin(kMonths), std::end(kMonths), v.substr(8, 3));
  if (m == std::end(kMonths)) return std::nullopt;
  for (auto part :
       {v.substr(5, 2), v.substr(12, 4), v.substr(17, 2), v.substr(20, 2), v.substr(23, 2)}) {
    if (!digits(part)) return std::nullopt;
  }
  return civil(number(v.substr(12, 4)), static_cast<int>(m - std::begin(kMonths)) + 1,
               number(v.substr(5, 2)), number(v.substr(17, 2)), number(v.substr(20, 2)),
               number(v.substr(23, 2)));
}

}  // namespace

std::optional<seconds> RetryAfter(const HttpReply& reply, WallTime now) {
  std::string v = reply.Header("retry-after");
  if (digits(v)) {
    // Counted up to the bound only: an authority's 10^16 would overflow, and come out as a
    // wait shorter than the least.
    std::int64_t n = 0;
    // For "7200" n goes 7, 72, 720, 3600; further digits leave it at the bound.
    for (char c : v) n = std::min<std::int64_t>(n * 10 + (c - '0'), kRetryAfterMax.count());
    return std::clamp(seconds(n), kRetryAfterMin, kRetryAfterMax);
  }
  auto at = parseHTTPDate(v);
  if (!at) return std::nullopt;
  seconds wait = *at - ceil<seconds>(now);
  // A date already past gives a negative wait, which is raised to the minimum.
  return std::clamp(wait, kRetryAfterMin, kRetryAfterMax);
}

std::optional<WallTime> ParseRFC3339(std::string_view t) {
  // date-time = full-date "T" full-time; full-time = HH:MM:SS [.frac] (Z / +HH:MM / -HH:MM)
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') ||
      t[13] != ':' || t[16] != ':') {
    return std::nullopt;
  }
  for (auto part : {t.substr(0, 4), t.substr(5, 2), t.substr(8, 2), t.substr(11, 2),
                    t.substr(14, 2), t.substr(17, 2)}) {
    if (!digits(part)) return std::nullopt;
  }
  auto day = civil(number(t.substr(0, 4)), number(t.substr(5, 2)), number(t.substr(8, 2)),
                   number(t.substr(11, 2)), number(t.substr(14, 2)), number(t.substr(17, 2)));
  // Past the end of WallTime (the year 2262) is as good as never.
  if (!day || *day > floor<seconds>(WallTime::max() - days(1))) return std::nullopt;
  WallTime at = *day;
  std::string_view rest = t.substr(19);
  if (!rest.empty() && rest.front() == '.') {
    // The fraction is skipped, not added: "04:00:00.9Z" reads as 04:00:00. A dot without a digit
    // after it is refused.
    size_t n = 1;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    if (n == 1) return std::nullopt;
    rest.remove_prefix(n);
  }
  if (rest == "Z" || rest == "z") return at;
  if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':' ||
      !digits(rest.substr(1, 2)) || !digits(rest.substr(4, 2))) {
    return std::nullopt;
  }
  auto offset = hours(number(rest.substr(1, 2))) + minutes(number(rest.substr(4, 2)));
  // Local time with "+" is ahead of UTC, so 04:00:00+02:00 becomes 02:00:00 UTC.
  return rest[0] == '+' ? at - offset : at + offset;
}

Result<RenewalWindow> ReadRenewalWindow(std::string_view json) {
  auto info = ReadFields(json);
  if (!info) return Error::Wrap("renewal information: ", info.error());
  const auto& windows = info->Objects("suggestedWindow");
  if (windows.size() != 1) return Error("renewal information without a window", ErrorKind::Invalid);
  auto start = ParseRFC3339(windows[0].Get("start"));
  auto end = ParseRFC3339(windows[0].Get("end"));
  // A window whose start and end are equal is accepted.
  if (!start || !end || *end < *start) {
    return Error("renewal information with a malformed window", ErrorKind::Invalid);
  }
  return RenewalWindow{*start, *end};
}

}  // namespace vyn::acme
