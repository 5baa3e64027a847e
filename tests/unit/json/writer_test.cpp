/*
 * Compares the text produced by AppendQuoted, Writer and StringMap byte for byte with the expected
 * JSON. Writer takes a chain of calls and places the commas and colons itself, and its strings go
 * out with the same kind of escapes that the AppendQuoted cases spell out.
 */
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace vyn::json {
namespace {

TEST(AppendQuoted, EscapesOnlyWhatItMust) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"10.0.0.0/8", R"("10.0.0.0/8")"},
      {"\"\\", R"("\"\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\xE2\x80\xA8x\xE2\x80\xA9", R"("\u2028x\u2029")"},
      {"\xC3\xA9\xE2\x80\xA7\xF0\x9F\x98\x80\xEF\xBF\xBD",
       "\"\xC3\xA9\xE2\x80\xA7\xF0\x9F\x98\x80\xEF\xBF\xBD\""},
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"a\xE2\x82", R"("a\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\x80\xC3\xA9", "\"\\ufffd\xC3\xA9\""},
  };
  for (const Case& c : cases) {
    // Starting from a non-empty string shows that the call appends and leaves earlier content
    // alone.
    std::string out = "x";
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, "x" + c.want) << c.in;
  }
}

TEST(Writer, WritesCompactRecordsAndLists) {
  Writer w;
  w.BeginObject()
      .Key("success")
      .Bool(true)
      .Key("absent")
      .StringList(std::nullopt)
      .Key("empty")
      .StringList(std::vector<std::string>{})
      .Key("blocked")
      .StringList(std::vector<std::string>{"10.0.0.0/8", "a<b"})
      .Key("nested")
      .BeginArray()
      .BeginObject()
      .EndObject()
      .BeginArray()
      .Null()
      .Bool(false)
      .EndArray()
      .EndArray()
      .Key("n")
      .Int(0)
      .Key("min")
      .Int(std::numeric_limits<std::int64_t>::min())
      .Key("max")
      .Int(std::numeric_limits<std::int64_t>::max())
      .Key("message")
      .String("SMTP blocked")
      .EndObject();
  // A list that is not there is written as null and an empty one as [], so a reader can tell the
  // two apart.
  EXPECT_EQ(w.str(),
            R"({"success":true,"absent":null,"empty":[],"blocked":["10.0.0.0/8","a\u003cb"],)"
            R"("nested":[{},[null,false]],"n":0,"min":-9223372036854775808,)"
            R"("max":9223372036854775807,"message":"SMTP blocked"})");
}

TEST(StringMap, OrdersKeysByBytes) {
  EXPECT_EQ(StringMap({}), "{}");
  EXPECT_EQ(StringMap({{"status", "ok"}}), R"({"status":"ok"})");
  // Input order is ignored: B (0x42), Z (0x5A), a (0x61), error (0x65), then the key starting with
  // 0xC3. Comparing bytes as signed values would wrongly put that last key first.
  EXPECT_EQ(StringMap({{"\xC3\xA9", "1"}, {"a", "2"}, {"Z", "3"}, {"B", "4"}, {"error", "<"}}),
            "{\"B\":\"4\",\"Z\":\"3\",\"a\":\"2\",\"error\":\"\\u003c\",\"\xC3\xA9\":\"1\"}");
}

}  // namespace
}  // namespace vyn::json
