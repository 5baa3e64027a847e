/*
 * Runs header values through ParseAuthHeader. The scheme matches in any letter case and must be
 * followed by a space, not a tab; everything after that one space is the token, untrimmed, so two
 * spaces give " abc" and "Bearer " gives an empty token.
 */
#include "agent/auth_header.hpp"

#include <gtest/gtest.h>

namespace vyn::agent {
namespace {

TEST(AuthHeader, ParseTable) {
  struct Row {
    std::string value;
    bool present, wellFormed;
    std::string token;
  };
  const Row rows[] = {
      {"", false, false, ""},
      {"Bearer", true, false, ""},
      {"Bearer ", true, true, ""},
      {"Bearer abc", true, true, "abc"},
      {"bEaReR abc def", true, true, "abc def"},
      {"Bearer  abc", true, true, " abc"},
      {"Bearer\tabc", true, false, ""},
      {"Basic abc", true, false, ""},
      {"Bearerx abc", true, false, ""},
  };
  for (const auto& row : rows) {
    AuthHeader h = ParseAuthHeader(row.value);
    EXPECT_EQ(h.present, row.present) << row.value;
    EXPECT_EQ(h.wellFormed, row.wellFormed) << row.value;
    // The token is specified only for well-formed values.
    if (row.wellFormed) {
      EXPECT_EQ(h.token, row.token) << row.value;
    }
  }
}

}  // namespace
}  // namespace vyn::agent
