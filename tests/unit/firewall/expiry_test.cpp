/*
 * Checks which JSON values are taken as a timeout in seconds, and that a refusal has one fixed
 * message and the kind Invalid.
 */
#include "firewall/expiry.hpp"

#include <gtest/gtest.h>

namespace vyn::firewall {
namespace {

TEST(ParseTimeout, TakesWholeSecondsWithinAYear) {
  struct Row {
    char kind;
    std::string_view text;
    std::optional<std::int64_t> want;  // nothing with ok false: refused
    bool ok;
  };
  // The kind is the first character of the value, or 0 when the member is absent, which is
  // allowed. Both bounds are inclusive: 31536000 is 365 days of 86400 seconds. Fractions and
  // exponents are refused even if the number is whole, as in 60.0 and 1e3.
  const Row rows[] = {
      {0, "", std::nullopt, true},  // absent
      {'1', "1", 1, true},
      {'3', "31536000", 31536000, true},
      {'0', "0", std::nullopt, false},
      {'3', "31536001", std::nullopt, false},
      {'-', "-5", std::nullopt, false},
      {'1', "1.5", std::nullopt, false},
      {'6', "60.0", std::nullopt, false},
      {'1', "1e3", std::nullopt, false},
      {'9', "99999999999999999999999", std::nullopt, false},
      {'"', "", std::nullopt, false},  // a string
      {'t', "", std::nullopt, false},  // true
  };
  for (const Row& row : rows) {
    auto got = ParseTimeout(json::RawMember{"timeout", row.kind, row.text});
    ASSERT_EQ(got.ok(), row.ok) << row.text;
    if (row.ok) {
      EXPECT_EQ(*got, row.want) << row.text;
    } else {
      EXPECT_EQ(got.error().Kind(), ErrorKind::Invalid);
      EXPECT_EQ(got.error().Message(),
                "timeout must be a whole number of seconds from 1 to 31536000");
    }
  }
}

}  // namespace
}  // namespace vyn::firewall
