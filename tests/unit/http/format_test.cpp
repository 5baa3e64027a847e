/*
 * Checks the text helpers for durations, quoted strings and padded columns against fixed expected
 * strings.
 */
#include "http/format.hpp"

#include <gtest/gtest.h>

namespace vyn::http {
namespace {

using namespace std::chrono;

TEST(DurationText, Table) {
  struct Row {
    nanoseconds d;
    std::string text;
  };
  // Below a minute one unit is used, with trailing zeros of the fraction dropped: 1500ns gives 1.5
  // of the next unit. From an hour on, zero minutes and seconds are still written.
  const Row rows[] = {
      {0ns, "0s"},
      {850ns, "850ns"},
      {1500ns, "1.5\u00b5s"},
      {1000ns, "1\u00b5s"},
      {12345678ns, "12.345678ms"},
      {2000123000ns, "2.000123s"},
      {65s, "1m5s"},
      {61s, "1m1s"},
      {hours(1) + 3s, "1h0m3s"},
      {hours(1), "1h0m0s"},
      {999999999ns, "999.999999ms"},
  };
  for (const auto& row : rows) EXPECT_EQ(DurationText(row.d), row.text) << row.d.count();
}

TEST(QuoteText, Escapes) {
  struct Row {
    std::string in, out;
  };
  const Row rows[] = {
      {"/api/health", R"("/api/health")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\""},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& row : rows) EXPECT_EQ(QuoteText(row.in), row.out) << row.in;
}

TEST(Pad, CountsCharactersNotBytes) {
  // The micro sign takes two bytes in UTF-8 but counts once: five characters padded to eight need
  // three blanks, where counting bytes would give two.
  EXPECT_EQ(PadLeft("1.5\u00b5s", 8), "   1.5\u00b5s");
  EXPECT_EQ(PadRight("GET", 7), "GET    ");
  EXPECT_EQ(PadLeft("a-very-long-address", 15), "a-very-long-address");
}

}  // namespace
}  // namespace vyn::http
