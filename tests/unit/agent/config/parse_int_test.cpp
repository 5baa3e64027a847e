/*
 * Runs ParseInt over a table of texts and checks either the number it gives or the whole error
 * message. The type held by each row's variant decides which outcome is expected, so one loop
 * covers both.
 */
#include <gtest/gtest.h>

#include <variant>

#include "agent/config/config.hpp"

namespace vyn::config {
namespace {

// Syntax is judged before range: twenty nines are out of range, but the same digits followed by x
// are invalid syntax. Messages quote the input with escapes, so a tab comes back as a backslash
// and a t.
TEST(ParseInt, PortRule) {
  // Either the value or the full error text.
  const std::pair<std::string, std::variant<std::int64_t, std::string>> rows[] = {
      {"8080", 8080},
      {"+8080", 8080},
      {"0080", 80},
      {"-1", -1},
      {"-0", 0},
      {"65536", 65536},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {" 8080", R"(parsing " 8080": invalid syntax)"},
      {"8080 ", R"(parsing "8080 ": invalid syntax)"},
      {"80_80", R"(parsing "80_80": invalid syntax)"},
      {"0x50", R"(parsing "0x50": invalid syntax)"},
      {"1.5", R"(parsing "1.5": invalid syntax)"},
      {"", R"(parsing "": invalid syntax)"},
      {"+", R"(parsing "+": invalid syntax)"},
      {"+-1", R"(parsing "+-1": invalid syntax)"},
      {"\t80\"\xff", R"(parsing "\t80\"\xff": invalid syntax)"},
      {"99999999999999999999", R"(parsing "99999999999999999999": value out of range)"},
      {"9223372036854775808", R"(parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", R"(parsing "-9223372036854775809": value out of range)"},
      {"99999999999999999999x", R"(parsing "99999999999999999999x": invalid syntax)"},
  };
  for (const auto& [text, want] : rows) {
    SCOPED_TRACE(text);
    auto got = ParseInt(text);
    if (const auto* value = std::get_if<std::int64_t>(&want)) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, *value);
    } else {
      // Fatal, because the next line reads the error, which a successful result does not have.
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.error().Message(), std::get<std::string>(want));
    }
  }
}

}  // namespace
}  // namespace vyn::config
