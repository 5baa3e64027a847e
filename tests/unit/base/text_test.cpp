/*
 * Checks trimming by a given set of characters and the cleaning of paths.
 */
#include <gtest/gtest.h>

#include "base/text.hpp"

namespace vyn {
namespace {

TEST(Trim, Table) {
  struct Row {
    std::string_view in, set, out;
  };
  // Trimming stops at the first character outside the set: with only space and tab in it, the
  // carriage returns stay and shield the spaces behind them.
  const Row rows[] = {
      {"", " ", ""},
      {"   ", " ", ""},
      {" a b ", " ", "a b"},
      {"\t a\r\n", kAsciiSpace, "a"},
      {"\r a \r", " \t", "\r a \r"},
      {"xxaxx", "x", "a"},
  };
  for (const auto& row : rows) EXPECT_EQ(Trim(row.in, row.set), row.out) << row.in;
}

// URL paths and file names are cleaned alike.
TEST(CleanPath, Table) {
  struct Row {
    std::string in, out;
  };
  // A leading ".." is dropped at the root but kept in a relative path: in "a/b/../../.." two
  // cancel a and b, and the third remains.
  const Row rows[] = {
      {"", "."},
      {"/gw", "/gw"},
      {"//gw//x/", "/gw/x"},
      {"/a/./b/../c", "/a/c"},
      {"/..", "/"},
      {"a/../..", ".."},
      {"./", "."},
      {"/gw/", "/gw"},
      {"../a/..", ".."},
      {"../../a", "../../a"},
      {"a/b/../../..", ".."},
  };
  for (const auto& row : rows) EXPECT_EQ(CleanPath(row.in), row.out) << row.in;
}

}  // namespace
}  // namespace vyn
