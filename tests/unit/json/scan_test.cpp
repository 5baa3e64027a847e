/*
 * Pins the JSON scanner at the byte level: where a value begins and ends, and the exact message
 * when the text is malformed. ScanFirstValue accepts whatever follows the first value, while
 * CheckDocument demands a single value with nothing but whitespace around it. They share the
 * grammar messages and the depth limit but word truncated input differently. QuoteChar is tested
 * for the quoted form of a byte, the same form that appears inside the messages.
 */
#include "json/scan.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vyn::json {
namespace {

// Gives depth opening brackets and as many closing ones, so the text is 2 * depth bytes long and
// valid apart from any depth limit.
std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ScanFirstValue, RejectsWithExactTexts) {
  struct Case {
    std::string body;
    std::string want;
  };
  // Input with nothing but whitespace gives EOF, while input that stops inside a value gives
  // unexpected EOF. The row with a NUL passes its length, 4, because the string constructor would
  // otherwise stop at that byte. The last two rows open level 10001, once with a bracket and once
  // with a brace, so both kinds count towards the same limit.
  const Case cases[] = {
      {"", "EOF"},
      {" \t\r\n", "EOF"},
      {R"({"cidrs":["a")", "unexpected EOF"},
      {R"("abc)", "unexpected EOF"},
      {R"("\u12)", "unexpected EOF"},
      {"-", "unexpected EOF"},
      {"1.", "unexpected EOF"},
      {"1e+", "unexpected EOF"},
      {"tru", "unexpected EOF"},
      {"[1", "unexpected EOF"},
      {R"({"cidrs":["a"],})", "invalid character '}' looking for beginning of object key string"},
      {"{'a':1}", R"(invalid character '\'' looking for beginning of object key string)"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[}", "invalid character '}' looking for beginning of value"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"\xE9", "invalid character '\xC3\xA9' looking for beginning of value"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", R"(invalid character '"' after object key:value pair)"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[01]", "invalid character '1' after array element"},
      {"[\"a\nb\"]", R"(invalid character '\n' in string literal)"},
      {std::string("\"a\0\"", 4), R"(invalid character '\x00' in string literal)"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\'")", R"(invalid character '\'' in string escape code)"},
      {R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"--1", "invalid character '-' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"[2E.]", "invalid character '.' in exponent of numeric literal"},
      {"tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"trx", "invalid character 'x' in literal true (expecting 'u')"},
      {"[trux]", "invalid character 'x' in literal true (expecting 'e')"},
      {"fx", "invalid character 'x' in literal false (expecting 'a')"},
      {"fax", "invalid character 'x' in literal false (expecting 'l')"},
      {"falx", "invalid character 'x' in literal false (expecting 's')"},
      {"falsx", "invalid character 'x' in literal false (expecting 'e')"},
      {"nx", "invalid character 'x' in literal null (expecting 'u')"},
      {"nux", "invalid character 'x' in literal null (expecting 'l')"},
      {"{\"a\":nuL}", "invalid character 'L' in literal null (expecting 'l')"},
      {"[" + Nested(10000) + "]", "invalid character '[' exceeded max depth"},
      {std::string(10000, '[') + "{", "invalid character '{' exceeded max depth"},
  };
  for (const Case& c : cases) {
    Result<Span> got = ScanFirstValue(c.body);
    // Some bodies hold thousands of brackets, so failure output shows just the first 40 bytes.
    ASSERT_FALSE(got.ok()) << c.body.substr(0, 40);
    EXPECT_EQ(got.error().Message(), c.want) << c.body.substr(0, 40);
  }
}

TEST(ScanFirstValue, FindsTheFirstValueAndIgnoresTheRest) {
  struct Case {
    std::string body;
    // Byte offsets into the body, with end one past the last byte of the value: "  {} x" gives 2
    // and 4.
    size_t begin, end;
  };
  const Case cases[] = {
      {"  {} x", 2, 4},
      {"{\"a\":[1,{\"b\":null}]}}}}", 0, 20},
      {"10.0.0.0/8", 0, 4},
      {"01", 0, 1},
      {"-0.5e+3,", 0, 7},
      {"7", 0, 1},
      {"\n\"a\\\"\"\"b\"", 1, 6},
      {"true false", 0, 4},
      {"nullx", 0, 4},
      {"[] \xff{", 0, 2},
      {Nested(10000) + "]", 0, 20000},
  };
  for (const Case& c : cases) {
    Result<Span> got = ScanFirstValue(c.body);
    ASSERT_TRUE(got.ok()) << c.body.substr(0, 40) << ": " << got.error().Message();
    EXPECT_EQ(got->begin, c.begin) << c.body.substr(0, 40);
    EXPECT_EQ(got->end, c.end) << c.body.substr(0, 40);
  }
}

TEST(CheckDocument, RequiresOneWholeValue) {
  struct Case {
    std::string doc;
    std::string want;  // empty: accepted
  };
  // Several bodies that ScanFirstValue takes are refused here for what follows the value, such as
  // 01 and 1x. Empty and cut-off input share one message, unlike the two EOF texts above.
  const Case cases[] = {
      {" {\"a\":[1,2.5e-3,\"x\",true,false,null]} \n", ""},
      {"1", ""},
      {Nested(10000), ""},
      {"", "unexpected end of JSON input"},
      {" \n", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"{}\nwarning", "invalid character 'w' after top-level value"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"1x", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"[,]", "invalid character ',' looking for beginning of value"},
      {Nested(10001), "invalid character '[' exceeded max depth"},
  };
  for (const Case& c : cases) {
    Status got = CheckDocument(c.doc);
    // A Status that tests true carries an error, so success is mapped to the empty string that
    // marks an accepted row.
    EXPECT_EQ(got ? got->Message() : "", c.want) << c.doc.substr(0, 40);
  }
}

TEST(QuoteChar, WritesByteAsQuotedCharacter) {
  struct Case {
    unsigned char c;
    std::string want;
  };
  const Case cases[] = {
      {'x', "'x'"},          {'}', "'}'"},          {' ', "' '"},          {'\'', R"('\'')"},
      {'"', R"('"')"},       {'\\', R"('\\')"},     {'\n', R"('\n')"},     {'\r', R"('\r')"},
      {'\t', R"('\t')"},     {'\b', R"('\b')"},     {'\f', R"('\f')"},     {'\a', R"('\a')"},
      {'\v', R"('\v')"},     {0x00, R"('\x00')"},   {0x1B, R"('\x1b')"},   {0x7F, R"('\x7f')"},
      {0x80, R"('\u0080')"}, {0x9F, R"('\u009f')"}, {0xA0, R"('\u00a0')"}, {0xAD, R"('\u00ad')"},
      {0xA1, "'\xC2\xA1'"},  {0xE9, "'\xC3\xA9'"},  {0xFF, "'\xC3\xBF'"},
  };
  // The cast prints the byte as a number, which stays readable for control bytes.
  for (const Case& c : cases) EXPECT_EQ(QuoteChar(c.c), c.want) << int{c.c};
}

}  // namespace
}  // namespace vyn::json
