/*
 * Pins the grammar of ParseEnv, which turns the text of an env file into a list of assignments.
 * One table gives the accepted forms with their results, a second the texts that are refused, and
 * the last test limits how far references may expand. Parsing either returns the full list or
 * fails as a whole. References see only assignments made earlier in the same text, never the
 * process environment.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/config/config.hpp"

namespace vyn::config {
namespace {

// The expected assignments are an ordered list, not a map: a name assigned twice appears twice, as
// in the row giving A=1, A=12, B=12.
struct ParseRow {
  const char* what;
  std::string text;
  EnvAssignments want;
};

TEST(ParseEnv, Forms) {
  // The reference rows rely on PATH being in the environment and not in the file.
  ASSERT_NE(std::getenv("PATH"), nullptr);
  const ParseRow rows[] = {
      {"empty file", "", {}},
      {"only comments and white space", "\n  # one\n\t#two\r\n\n", {}},
      {"plain", "A=1", {{"A", "1"}}},
      {"colon separator", "A: 1", {{"A", "1"}}},
      {"export with a blank", "export A=1", {{"A", "1"}}},
      {"export with several blanks", "export \t A=1", {{"A", "1"}}},
      {"export without a blank is a name", "exportA=1", {{"exportA", "1"}}},
      {"blanks around name and value", "  A \t= \t hello  world \t\n", {{"A", "hello  world"}}},
      {"latin-1 blanks trimmed", "A\xA0=\x85v\xA0", {{"A", "v"}}},
      {"blanks inside a name stay",
       "A B\x85"
       "C\xA0=1",
       {{"A B\x85"
         "C",
         "1"}}},
      {"latin-1 letters, digits, dot, underscore", "\xC9T\xE9.x_1=1", {{"\xC9T\xE9.x_1", "1"}}},
      {"comment lines and inline comment",
       "# c\nA=1 # note\n  # indented\nB=2",
       {{"A", "1"}, {"B", "2"}}},
      {"comment after a latin-1 blank", "A=1\xA0# note", {{"A", "1"}}},
      {"last blank-hash starts the comment", "A=x #y #z", {{"A", "x #y"}}},
      {"value starting with a hash", "A= #not a comment", {{"A", "#not a comment"}}},
      {"hash without a blank before it", "A=a#b", {{"A", "a#b"}}},
      {"empty values", "A=\nB=", {{"A", ""}, {"B", ""}}},
      {"unquoted backslashes stay", "A=a\\nb\\", {{"A", "a\\nb\\"}}},
      {"unquoted value ends at a lone CR", "A=1\rB=2", {{"A", "1"}, {"B", "2"}}},
      {"CRLF folded, also inside quotes", "A=1\r\nB=\"x\r\ny\"\r\n", {{"A", "1"}, {"B", "x\ny"}}},
      {"double: newline escape", "A=\"1\\n2\"", {{"A", "1\n2"}}},
      {"double: carriage return escape", "A=\"1\\r2\"", {{"A", "1\r2"}}},
      {"double: other escapes drop the backslash",
       "A=\"\\t\\\\ \\\"q\\\" \\a\"",
       {{"A", "t\\ \"q\" a"}}},
      {"double: spans lines", "A=\"l1\nl2\"\nB=2", {{"A", "l1\nl2"}, {"B", "2"}}},
      {"double: comment after closing quote", "A=\"v w\" # c", {{"A", "v w"}}},
      {"double: another statement after closing quote", "A=\"v\" B=2", {{"A", "v"}, {"B", "2"}}},
      {"double: a quote after an escaped backslash does not close",
       "A=\"x\\\\\"y\"",
       {{"A", "x\\\"y"}}},
      {"double: quotes at the ends of the content are trimmed", "A=\"a\\\"\"", {{"A", "a\\"}}},
      {"single: literal", "B=2\nA='x\\n $B ${B} \\$B'", {{"B", "2"}, {"A", "x\\n $B ${B} \\$B"}}},
      {"single: escaped quote does not close", "A='it\\'s'", {{"A", "it\\'s"}}},
      {"references", "A=1\nB=${A}x$A\\$A\\${A}", {{"A", "1"}, {"B", "1x1$A${A}"}}},
      {"references in double quotes", "A=1\nB=\"<$A> \\$A\"", {{"A", "1"}, {"B", "<1> $A"}}},
      {"unbalanced braces still name a reference", "A=1\nB=${A $A}", {{"A", "1"}, {"B", "1 1"}}},
      {"forward reference is empty, later one sees it",
       "A=[$B]\nB=2\nC=$B",
       {{"A", "[]"}, {"B", "2"}, {"C", "2"}}},
      {"a reference sees the latest assignment above it",
       "A=1\nA=${A}2\nB=$A",
       {{"A", "1"}, {"A", "12"}, {"B", "12"}}},
      {"environment-only name is empty", "A=[$PATH]", {{"A", "[]"}}},
      {"lower-case names are left as written",
       "a=1\nB=$a ${a} $ ${}",
       {{"a", "1"}, {"B", "$a ${a} $ ${}"}}},
      {"dollar-paren is a plain reference, never a command",
       "A=1\nB=$(A) $(echo x) $(",
       {{"A", "1"}, {"B", "1) $(echo x) $("}}},
      {"trailing statement without separator has an empty name",
       "A=1\nTAIL",
       {{"A", "1"}, {"", "TAIL"}}},
      {"separator first gives an empty name", "=v", {{"", "v"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto got = ParseEnv(row.text);
    // Stops at the first text that fails to parse, because the comparison below needs a value.
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, row.want);
  }
}

TEST(ParseEnv, MalformedFileIsRejectedWhole) {
  // Good lines around the bad one are not returned either. A name with no separator is refused
  // when a line feed follows it, though the same name at the very end of the text is accepted
  // above as a value with an empty name.
  const std::pair<const char*, std::string> rows[] = {
      {"hyphen in a name", "GOOD=1\nA-B=1\nLATER=2"},
      {"name followed by a line feed", "GOOD=1\nNAME\nLATER=2"},
      {"export followed by a line feed", "export\nA=1"},
      {"latin-1 non-letter in a name", "A\xD7=1"},
      {"unclosed double quote", "GOOD=1\nA=\"open\nB=2"},
      {"unclosed single quote", "A='open"},
      {"closing quote escaped", "A=\"x\\\""},
      {"text after a closing quote starts a bad statement", "A=\"v\" x-y=1"},
  };
  for (const auto& [what, text] : rows) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(ParseEnv(text).ok());
  }
}

// A few hundred bytes of references can ask for gigabytes; such a file is refused whole, with
// the memory it would have taken never asked for.
TEST(ParseEnv, ExpansionIsBounded) {
  // Each line refers to A twice and so doubles it: 32 lines, about 230 bytes in all, would end at
  // 2^32 bytes, or 4 GiB.
  std::string doubling = "A=x\n";
  for (int i = 0; i < 32; ++i) doubling += "A=$A$A\n";
  std::string nested = "A=xxxxxxxxxxxxxxxx\n";
  // Every name holds two copies of the one before it. From 16 bytes in A, the 25 doublings up to Z
  // would reach 16 * 2^25 bytes, or 512 MiB, without any name being assigned twice.
  for (char c = 'B'; c <= 'Z'; ++c) {
    nested += std::string(1, c) + "=\"${" + std::string(1, char(c - 1)) + "}$" +
              std::string(1, char(c - 1)) + "\"\n";
  }
  std::string wide = "A=x\n";
  for (int i = 0; i < 20; ++i) wide += "A=$A$A\n";  // 1 MiB: still allowed
  // No single value here is larger than 1 MiB, a size that passes at the end of this test. The
  // twenty copies add 20 MiB, so the refusal has to come from a limit on the total, not on one
  // value.
  for (int i = 0; i < 20; ++i) wide += "B" + std::to_string(i) + "=$A\n";
  const std::pair<const char*, std::string> rows[] = {
      {"one value doubled line by line", doubling},
      {"references nested through many names", nested},
      {"many copies of a large value", wide},
  };
  for (const auto& [what, text] : rows) {
    SCOPED_TRACE(what);
    // Keeps the inputs small, so a refusal can't be put down to the length of the file.
    EXPECT_LT(text.size(), 1024u);
    EXPECT_FALSE(ParseEnv(text).ok());
  }
  // The largest value allowed still expands.
  std::string largest = "A=x\n";
  // Twenty doublings of one byte give 2^20 bytes. The steps on the way there add up to about
  // another 1 MiB, which the limit on the total must also leave room for.
  for (int i = 0; i < 20; ++i) largest += "A=$A$A\n";
  auto got = ParseEnv(largest);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->back().second.size(), std::size_t{1} << 20);
}

}  // namespace
}  // namespace vyn::config
