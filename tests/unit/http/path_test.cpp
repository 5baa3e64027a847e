/*
 * Covers decoding of percent escapes, lookup of one query parameter and escaping of a path, each
 * by comparing whole results.
 */
#include "http/path.hpp"

#include <gtest/gtest.h>

namespace vyn::http {
namespace {

// A bad or cut-off escape fails the whole string with nullopt instead of returning the part
// decoded so far.
TEST(PercentDecode, Table) {
  EXPECT_EQ(PercentDecode("/a%20b%2Fc"), "/a b/c");
  EXPECT_EQ(PercentDecode("/plain"), "/plain");
  EXPECT_EQ(PercentDecode("/bad%zz"), std::nullopt);
  EXPECT_EQ(PercentDecode("/cut%2"), std::nullopt);
  EXPECT_EQ(PercentDecode("/cut%"), std::nullopt);
}

TEST(QueryValue, FirstDecodedValueOfTheName) {
  struct Row {
    std::string query, name;
    std::optional<std::string> want;
  };
  // Names are decoded before they are compared, so de%74ail matches detail. A name without a value
  // gives an empty string, distinct from the nullopt of an absent name.
  const Row rows[] = {
      {"detail=true", "detail", "true"},
      {"a=1&detail=false&detail=true", "detail", "false"},
      {"detail", "detail", ""},
      {"detail=", "detail", ""},
      {"de%74ail=%74rue", "detail", "true"},
      {"detail=a+b%2B", "detail", "a b+"},
      {"details=true", "detail", std::nullopt},
      {"", "detail", std::nullopt},
      // Skipped pairs leave the later ones readable.
      {"detail=%zz&detail=true", "detail", "true"},
      {"detail=x;y&detail=true", "detail", "true"},
      {"&&detail=true&", "detail", "true"},
  };
  for (const Row& row : rows) EXPECT_EQ(QueryValue(row.query, row.name), row.want) << row.query;
}

// Escaping works byte by byte: the UTF-8 bytes C3 A9 become %C3%A9.
TEST(EscapePath, KeepsPathCharactersAndEncodesTheRest) {
  EXPECT_EQ(EscapePath("/api/health"), "/api/health");
  EXPECT_EQ(EscapePath("/a b?c#d%"), "/a%20b%3Fc%23d%25");
  EXPECT_EQ(EscapePath("/caf\xc3\xa9"), "/caf%C3%A9");
}

}  // namespace
}  // namespace vyn::http
