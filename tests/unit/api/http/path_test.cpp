/*
 * Checks the conversions between raw and escaped URL paths, and the cleaning of dots and slashes.
 */
#include "api/http/path.hpp"

#include <gtest/gtest.h>

namespace vyn::http {
namespace {

TEST(PercentDecode, Table) {
  EXPECT_EQ(PercentDecode("/a%20b%2Fc"), "/a b/c");
  EXPECT_EQ(PercentDecode("/plain"), "/plain");
  // A percent sign needs two hex digits after it; one bad or cut escape fails the whole path.
  EXPECT_EQ(PercentDecode("/bad%zz"), std::nullopt);
  EXPECT_EQ(PercentDecode("/cut%2"), std::nullopt);
  EXPECT_EQ(PercentDecode("/cut%"), std::nullopt);
}

TEST(CleanPath, Table) {
  struct Row {
    std::string in, out;
  };
  const Row rows[] = {
      {"", "."},    {"/gw", "/gw"},    {"//gw//x/", "/gw/x"}, {"/a/./b/../c", "/a/c"},
      {"/..", "/"}, {"a/../..", ".."}, {"./", "."},           {"/gw/", "/gw"},
  };
  for (const auto& row : rows) EXPECT_EQ(CleanPath(row.in), row.out) << row.in;
}

TEST(EscapePath, KeepsPathCharactersAndEncodesTheRest) {
  EXPECT_EQ(EscapePath("/api/health"), "/api/health");
  EXPECT_EQ(EscapePath("/a b?c#d%"), "/a%20b%3Fc%23d%25");
  // Bytes outside ASCII are escaped one by one, in upper-case hex.
  EXPECT_EQ(EscapePath("/caf\xc3\xa9"), "/caf%C3%A9");
}

}  // namespace
}  // namespace vyn::http
