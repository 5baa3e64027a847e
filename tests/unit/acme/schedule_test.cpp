/*
 * Pins the timing rules for retries, renewals and polling, and the parsing of a renewal window and
 * of JSON fields. The current time is an argument to the functions that need one, so results
 * depend on a fixed instant and not on the clock. The last test bounds JSON nesting, which limits
 * what an answer can cost to parse.
 */
#include "acme/schedule.hpp"

#include <gtest/gtest.h>

#include "acme/fields.hpp"

namespace vyn::acme {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;
using std::chrono::system_clock;

// The date rows below are offsets from this instant: 07:28:30 is 30 s ahead, while 07:27:00 is
// already past and gives the 1 s minimum.
const WallTime kNow = system_clock::from_time_t(1'445'412'480);  // Wed, 21 Oct 2015 07:28:00 GMT
constexpr std::chrono::hours kDay{24};

TEST(RetryAfter, SecondsOrADateWithinASecondAndAnHour) {
  struct Row {
    std::string header;
    std::optional<seconds> want;
  };
  // No value means the header gave no usable wait, which differs from a wait raised to the
  // minimum. A date must name GMT and a real day, and the older form with a full weekday name is
  // refused.
  const Row rows[] = {
      {"", std::nullopt},
      {"3", 3s},
      {"0", 1s},
      {"3600", 3600s},
      {"3601", 3600s},
      // Larger than any count of milliseconds: still the longest wait, never the shortest.
      {"10000000000000000", 3600s},
      {"99999999999999999999999999", 3600s},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:30 GMT", 30s},
      {"Wed, 21 Oct 2015 07:27:00 GMT", 1s},
      {"Thu, 22 Oct 2015 07:28:00 GMT", 3600s},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 3600s},
      {"Wed, 21 Oct 2015 07:28:30 UTC", std::nullopt},
      {"Wed, 32 Oct 2015 07:28:30 GMT", std::nullopt},
      {"Wednesday, 21-Oct-15 07:28:30 GMT", std::nullopt},
  };
  for (const auto& row : rows) {
    HttpReply reply;
    if (!row.header.empty()) reply.headers["retry-after"] = row.header;
    EXPECT_EQ(RetryAfter(reply, kNow), row.want) << row.header;
  }
}

TEST(Schedule, RenewalByLifetimeAndBackoffByFailures) {
  const WallTime t = kNow;
  // The renewal point is the end minus the margin minus the last argument: 90 days less 30 is day
  // 60.
  EXPECT_EQ(RenewalTime(t, t + 90 * kDay, 30 * kDay, 0ms), t + 60 * kDay);
  EXPECT_EQ(RenewalTime(t, t + 90 * kDay, 30 * kDay, 1h), t + 60 * kDay - 1h);
  // A 30-day margin would start before a 6-day lifetime does, so renewal falls at two thirds of
  // the lifetime: day 4 here, and 16 h for one day below.
  EXPECT_EQ(RenewalTime(t, t + 6 * kDay, 30 * kDay, 0ms), t + 4 * kDay);
  EXPECT_EQ(RenewalTime(t, t + kDay, 30 * kDay, 0ms), t + 16h);
  EXPECT_EQ(RenewalTime(t, t + 90 * kDay, 0 * kDay, 1500ms), t + 90 * kDay - 1500ms);

  std::vector<seconds> backoff, polls;
  // The first failure waits the 60 s base and each further one doubles it. The eleventh gives 60 *
  // 1024 = 61440 s; the twelfth would give 122880 s, so the one-day cap applies.
  for (int n = 1; n <= 13; ++n) backoff.push_back(BackoffDelay(n, 60s, kDay));
  EXPECT_EQ(backoff, (std::vector<seconds>{60s, 120s, 240s, 480s, 960s, 1920s, 3840s, 7680s, 15360s,
                                           30720s, 61440s, kDay, kDay}));
  // Doubling this many times would overflow, so the cap has to hold without computing the power.
  EXPECT_EQ(BackoffDelay(1'000'000, 60s, kDay), kDay);
  // Polls count from 0, unlike failures, and the seventh would be 64 s but stops at 60 s.
  for (int n = 0; n < 8; ++n) polls.push_back(PollInterval(n));
  EXPECT_EQ(polls, (std::vector<seconds>{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}));
}

TEST(Schedule, RenewalWindows) {
  struct Row {
    std::string json;
    bool ok;
    WallTime start, end;
  };
  const WallTime day = system_clock::from_time_t(1'735'776'000);  // 2025-01-02T00:00:00Z
  // In the second row 04:30 at offset +04:30 is midnight UTC, the fraction of a second is dropped,
  // and lower-case t and z are accepted. The refused rows have an end before the start, a 30
  // February, a blank for the T, no offset, numbers for strings, or no window at all.
  const Row rows[] = {
      {R"({"suggestedWindow":{"start":"2025-01-02T00:00:00Z","end":"2025-01-03T00:00:00Z"}})", true,
       day, day + kDay},
      {R"({"suggestedWindow":{"start":"2025-01-02T04:30:00.123+04:30","end":"2025-01-02t01:00:00z"},)"
       R"("explanationURL":"https://acme.test/why"})",
       true, day, day + 1h},
      {R"({"suggestedWindow":{"start":"2025-01-03T00:00:00Z","end":"2025-01-02T00:00:00Z"}})",
       false,
       {},
       {}},
      {R"({"suggestedWindow":{"start":"2025-02-30T00:00:00Z","end":"2025-03-02T00:00:00Z"}})",
       false,
       {},
       {}},
      {R"({"suggestedWindow":{"start":"2025-01-02 00:00:00Z","end":"2025-01-03T00:00:00Z"}})",
       false,
       {},
       {}},
      {R"({"suggestedWindow":{"start":"2025-01-02T00:00:00","end":"2025-01-03T00:00:00Z"}})",
       false,
       {},
       {}},
      {R"({"suggestedWindow":{"start":1,"end":2}})", false, {}, {}},
      {R"({})", false, {}, {}},
  };
  for (const auto& row : rows) {
    auto w = ReadRenewalWindow(row.json);
    ASSERT_EQ(w.ok(), row.ok) << row.json;
    if (!row.ok) continue;
    EXPECT_EQ(w->start, row.start) << row.json;
    EXPECT_EQ(w->end, row.end) << row.json;
  }
}

// An authority's answer is parsed in one pass over its bytes, and nothing nested deeper than
// any ACME object is parsed at all.
TEST(ReadFields, NestingIsBounded) {
  // The object itself is the first level, so depth - 1 arrays go inside it: nested(32) is one
  // object around 31 arrays, the deepest input accepted.
  auto nested = [](int depth) {
    return "{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(ReadFields(nested(32)));
  EXPECT_FALSE(ReadFields(nested(33)));
  EXPECT_FALSE(ReadFields(nested(100'000)));
  // Brackets in strings are text.
  EXPECT_TRUE(ReadFields("{\"a\":\"" + std::string(100, '[') + "\\\"" + "\"}"));
}

}  // namespace
}  // namespace vyn::acme
