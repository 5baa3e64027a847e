/*
 * Checks the two halves of conditional requests: ContentTag turns a list into a quoted tag, and
 * IfMatchHolds decides whether a header field names that tag.
 */
#include <gtest/gtest.h>

#include "agent/etag.hpp"

namespace vyn::agent {
namespace {

using Strings = std::vector<std::string>;

TEST(ContentTag, DependsOnTheContentsNotTheirOrder) {
  const std::string tag = ContentTag(Strings{"10.0.0.0/8", "2001:db8::/32"});
  EXPECT_EQ(tag.size(), 66u);
  EXPECT_EQ(tag.front(), '"');
  EXPECT_EQ(tag, ContentTag(Strings{"2001:db8::/32", "10.0.0.0/8"}));
  EXPECT_NE(tag, ContentTag(Strings{"10.0.0.0/8"}));
  // A text boundary cannot move unnoticed.
  EXPECT_NE(ContentTag(Strings{"a", "bc"}), ContentTag(Strings{"ab", "c"}));
  // An absent list and an empty one share a tag.
  EXPECT_EQ(ContentTag(json::OptionalStrings{}), ContentTag(Strings{}));
  // Time left is no change of contents.
  EXPECT_EQ(
      ContentTag(std::vector<firewall::ListedEntry>{{"2001:db8::/32", 5}, {"10.0.0.0/8", {}}}),
      tag);
}

// A weak tag fails even when its quoted part is equal, and so does a tag without quotes or with
// text after the closing quote. A star holds for the tag, with or without blanks around it.
TEST(IfMatchHolds, StrongComparisonOfEachListedTag) {
  const std::string tag = "\"abc\"";
  struct Row {
    std::string field;
    bool holds;
  } rows[] = {
      {"\"abc\"", true},
      {"*", true},
      {" * ", true},
      {"\"x\", \"abc\"", true},
      {"\"x\",\"abc\" ", true},
      {"\"x\"", false},
      {"W/\"abc\"", false},
      {"abc", false},
      {"\"abc\"x", false},
      {"\"x\", W/\"abc\"", false},
  };
  for (const Row& row : rows) EXPECT_EQ(IfMatchHolds(row.field, tag), row.holds) << row.field;
}

}  // namespace
}  // namespace vyn::agent
