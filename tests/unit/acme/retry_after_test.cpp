/*
 * Feeds one table of Retry-After values to the overload that takes a fallback and two bounds.
 * Whole seconds are clamped, so 0 becomes 100 ms and 31 becomes 30 s; negative, fractional or date
 * text gives the fallback.
 */
#include <gtest/gtest.h>

#include "acme/client.hpp"

namespace vyn::acme {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(RetryAfter, SecondsWithinTheBoundsAndNothingElse) {
  const milliseconds fallback{1000}, lo{100}, hi{30000};
  struct Row {
    std::string header;
    milliseconds want;
  };
  const Row rows[] = {
      {"", fallback},
      {"3", seconds(3)},
      {"0", lo},
      {"30", hi},
      {"31", hi},
      // Larger than any count of milliseconds: still the longest wait, never the shortest.
      {"10000000000000000", hi},
      {"99999999999999999999999999", hi},
      {"-5", fallback},
      {"1.5", fallback},
      {"Wed, 21 Oct 2015 07:28:00 GMT", fallback},
  };
  for (const auto& row : rows) {
    HttpReply reply;
    // The empty row stands for a reply without the header.
    if (!row.header.empty()) reply.headers["retry-after"] = row.header;
    EXPECT_EQ(RetryAfter(reply, fallback, lo, hi), row.want) << row.header;
  }
}

}  // namespace
}  // namespace vyn::acme
