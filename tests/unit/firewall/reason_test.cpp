/*
 * Checks which JSON values are accepted as the reason for a block and how an accepted reason
 * becomes the comment part of an nft element. Each row pairs a raw JSON member with the expected
 * outcome, and the refused ones must all give the same error.
 */
#include "firewall/reason.hpp"

#include <gtest/gtest.h>

namespace vyn::firewall {
namespace {

// The '"' kind marks the member as a JSON string; the rows that use '7' or '[' instead must be
// refused for their kind.
json::RawMember stringMember(std::string value) {
  json::RawMember m{"reason", '"'};
  m.string = std::move(value);
  return m;
}

TEST(ParseReason, TakesShortPrintableTextNftCanQuote) {
  struct Row {
    json::RawMember member;
    bool ok;
    std::optional<std::string> reason;
  };
  // The limit counts bytes, not characters: "é" takes two, so 126 letters and "é" make 128 and
  // pass, while 127 and "é" make 129 and fail. An absent member and an empty text both mean no
  // reason.
  const Row rows[] = {
      {json::RawMember{"reason"}, true, std::nullopt},
      {stringMember(""), true, std::nullopt},
      {stringMember("spam run; ticket #42 \\ 'x' é 漢"), true, "spam run; ticket #42 \\ 'x' é 漢"},
      {stringMember(std::string(128, 'a')), true, std::string(128, 'a')},
      {stringMember(std::string(126, 'a') + "é"), true, std::string(126, 'a') + "é"},
      {stringMember(std::string(129, 'a')), false, std::nullopt},
      {stringMember(std::string(127, 'a') + "é"), false, std::nullopt},
      // A quote would end nft's comment and let the rest be read as commands.
      {stringMember("a\" }; flush ruleset; add element x { \""), false, std::nullopt},
      {stringMember("line\nbreak"), false, std::nullopt},
      {stringMember("tab\there"), false, std::nullopt},
      {stringMember("del\x7F"), false, std::nullopt},
      {stringMember("c1\xC2\x85"), false, std::nullopt},
      {stringMember("bad\xFF"), false, std::nullopt},
      {json::RawMember{"reason", '7', "7"}, false, std::nullopt},
      {json::RawMember{"reason", '['}, false, std::nullopt},
  };
  for (const Row& row : rows) {
    Result<std::optional<std::string>> got = ParseReason(row.member);
    ASSERT_EQ(got.ok(), row.ok) << row.member.string;
    if (!row.ok) {
      EXPECT_EQ(got.error().Kind(), ErrorKind::Invalid);
      EXPECT_EQ(got.error().Message(),
                "reason must be text of at most 128 bytes, without control characters or double "
                "quotes");
      continue;
    }
    EXPECT_EQ(*got, row.reason);
  }
  // The suffix brings its own leading space, so it can follow a network directly, and no reason
  // adds nothing.
  EXPECT_EQ(CommentSuffix(std::nullopt), "");
  EXPECT_EQ(CommentSuffix("spam run"), " comment \"spam run\"");
}

}  // namespace
}  // namespace vyn::firewall
