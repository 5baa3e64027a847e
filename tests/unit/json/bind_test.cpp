/*
 * Exercises BindStringList, which takes a JSON body, a record name and a key, and yields the list
 * of strings under that key, nothing when the list is absent or null, or an error with an exact
 * text. The tables feed it small bodies and compare results after stringsOf has turned them into
 * plain vectors. Further tests cover the names used in messages, the extra members handed back
 * through RawMember, and a body with a million entries.
 */
#include "json/bind.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace vyn::json {
namespace {

using List = std::vector<std::string>;

struct Case {
  std::string body;
  // nullopt stands for a missing or null list and List{} for an empty one; the two must not be
  // confused.
  OptionalStrings want;  // compared when err is empty
  std::string err;
};

const List kA{"a"};

// Copies the bound texts into ordinary strings so that they compare with a List, and passes
// nullopt through, keeping absent apart from empty.
OptionalStrings stringsOf(const OptionalTexts& list) {
  if (!list) return std::nullopt;
  return List(list->begin(), list->end());
}

TEST(BindStringList, FillsOrReportsTheFirstFailure) {
  const Case cases[] = {
      // Syntax comes first, whatever the content.
      {"", {}, "EOF"},
      {" \r\n\t", {}, "EOF"},
      {R"({"cidrs":["10.0.0.0/8")", {}, "unexpected EOF"},
      {R"({"cidrs":["a"],})",
       {},
       "invalid character '}' looking for beginning of object key string"},
      {R"({"cidrs":"x","a":tru})", {}, "invalid character '}' in literal true (expecting 'e')"},
      {R"([1,2,})", {}, "invalid character '}' looking for beginning of value"},
      // Absent and present lists.
      {"null", std::nullopt, ""},
      {" {}", std::nullopt, ""},
      {R"({"cidrs":null})", std::nullopt, ""},
      {R"({"cidrs":[]})", List{}, ""},
      {R"({"cidrs":[null,"a"]})", List{"", "a"}, ""},
      // Key matching: exact, then letter case ignored; the last occurrence wins.
      {R"({"CIDRS":["a"]})", kA, ""},
      {R"({"c\u0069drs":["a"]})", kA, ""},
      {"{\"cidr\xC5\xBF\":[\"a\"]}", kA, ""},
      {R"({"cidr":["a"],"cidrs ":["b"]})", std::nullopt, ""},
      {R"({"cidrs":["x","y"],"Cidrs":["a"]})", kA, ""},
      {R"({"cidrs":["a"],"cidrs":null})", std::nullopt, ""},
      {R"({"other":{"x":[1,{"y":"]"}]},"cidrs":["a"],"n":-1.5e3,"t":true})", kA, ""},
      {R"( {"cidrs":["a"]} {"cidrs":5)", kA, ""},
      {R"({"cidrs":["a"]}])", kA, ""},
      // Decoding of the strings.
      {R"({"cidrs":["a\u00e9\ud83d\ude00\/\"\\\t\n"]})", List{"a\xC3\xA9\xF0\x9F\x98\x80/\"\\\t\n"},
       ""},
      {R"({"cidrs":["\ud800x","\udc00","\ud800\ud800"]})",
       List{"\xEF\xBF\xBDx", "\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"}, ""},
      {"{\"cidrs\":[\"\xFF\xE2\x82\",\"\xED\xA0\x80\"]}",
       List{"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, ""},
      // Type mismatches.
      {"10.0.0.0/8", {}, "json: cannot unmarshal number into value of type BlockRequest"},
      {R"("a")", {}, "json: cannot unmarshal string into value of type BlockRequest"},
      {"[]", {}, "json: cannot unmarshal array into value of type BlockRequest"},
      {"false", {}, "json: cannot unmarshal bool into value of type BlockRequest"},
      {R"({"cidrs":"10.0.0.0/8"})",
       {},
       "json: cannot unmarshal string into field BlockRequest.cidrs of type []string"},
      {R"({"cidrs":{"a":1}})",
       {},
       "json: cannot unmarshal object into field BlockRequest.cidrs of type []string"},
      {R"({"cidrs":["a",1]})",
       {},
       "json: cannot unmarshal number into field BlockRequest.cidrs of type string"},
      {R"({"cidrs":[{"a":"b"}]})",
       {},
       "json: cannot unmarshal object into field BlockRequest.cidrs of type string"},
      {R"({"cidrs":[true],"CIDRS":[[]],"cidrs":7})",
       {},
       "json: cannot unmarshal bool into field BlockRequest.cidrs of type string"},
  };
  for (const Case& c : cases) {
    Result<OptionalTexts> got = BindStringList(c.body, "BlockRequest", "cidrs");
    if (!c.err.empty()) {
      ASSERT_FALSE(got.ok()) << c.body;
      EXPECT_EQ(got.error().Message(), c.err) << c.body;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.body << ": " << got.error().Message();
    EXPECT_EQ(stringsOf(*got), c.want) << c.body;
  }
}

// The message spells the key as the caller passed it, items, and not as the body wrote it, ITEMS.
TEST(BindStringList, NamesTheGivenRecordAndKey) {
  Result<OptionalTexts> got = BindStringList(R"({"ITEMS":1})", "SyncRequest", "items");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            "json: cannot unmarshal number into field SyncRequest.items of type []string");
}

TEST(BindStringList, HandsBackTheExtraMembersAsWritten) {
  struct Row {
    std::string body;
    // First byte of the value as written, such as '6' for 60 or '[' for an array; 0 when the
    // member is absent or null.
    char kind;
    // Holds a number exactly as written, so -1.5e3 is not normalised; the string, array and true
    // rows expect it empty.
    std::string text;
    std::string reason;  // the second member, "reason", decoded
  };
  const Row rows[] = {
      {R"({"cidrs":["a"]})", 0, "", ""},
      {R"({"cidrs":["a"],"timeout":60})", '6', "60", ""},
      {R"({"TimeOut":-1.5e3,"cidrs":["a"]})", '-', "-1.5e3", ""},
      {R"({"timeout":"60","cidrs":["a"]})", '"', "", ""},
      {R"({"timeout":[1],"cidrs":["a"]})", '[', "", ""},
      {R"({"timeout":true,"cidrs":["a"]})", 't', "", ""},
      // The last occurrence wins, and null is absent.
      {R"({"timeout":5,"timeout":null,"cidrs":["a"]})", 0, "", ""},
      {R"({"timeout":null,"TIMEOUT":7,"cidrs":["a"]})", '7', "7", ""},
      // Each extra member on its own; a string comes decoded.
      {R"({"reason":"a\"b\u00e9","timeout":1,"cidrs":["a"]})", '1', "1", "a\"b\xC3\xA9"},
      {R"({"Reason":"x","REASON":"y","cidrs":["a"]})", 0, "", "y"},
  };
  for (const Row& row : rows) {
    // The extras start with leftover values, so a row without the member passes only if the call
    // clears them.
    RawMember extras[] = {{"timeout", 'x', "stale"}, {"reason", 'x', "", "stale"}};
    Result<OptionalTexts> got = BindStringList(row.body, "BlockRequest", "cidrs", extras);
    ASSERT_TRUE(got.ok()) << row.body << ": " << got.error().Message();
    EXPECT_EQ(stringsOf(*got), kA) << row.body;
    EXPECT_EQ(extras[0].kind, row.kind) << row.body;
    EXPECT_EQ(extras[0].text, row.text) << row.body;
    EXPECT_EQ(extras[1].string, row.reason) << row.body;
  }
}

// Each index is spread over the last three octets, which makes every entry different and lets the
// last one be checked by its value.
TEST(BindStringList, BindsAMillionEntries) {
  constexpr size_t kCount = 1000000;
  std::string body = R"({"cidrs":[)";
  body.reserve(kCount * 20);
  for (size_t i = 0; i < kCount; ++i) {
    body += i == 0 ? "\"" : ",\"";
    // i >> 16 needs no mask because it reaches 15 at most. For the last index, 999999, the three
    // octets are 15, 66 and 63.
    for (size_t octet : {size_t{10}, i >> 16, (i >> 8) & 255, i & 255}) {
      body += std::to_string(octet);
      body += '.';
    }
    // The loop leaves a dot after the last octet; it turns into the slash before the prefix
    // length.
    body.back() = '/';
    body += "32\"";
  }
  body += "]}";

  // Only the bind call is timed; building the body and copying the texts stay outside. The time is
  // recorded as a property and no limit is asserted, so a slow machine does not fail the test.
  const auto start = std::chrono::steady_clock::now();
  Result<OptionalTexts> got = BindStringList(body, "SyncRequest", "cidrs");
  const auto took = std::chrono::steady_clock::now() - start;

  ASSERT_TRUE(got.ok()) << got.error().Message();
  OptionalStrings texts = stringsOf(*got);
  ASSERT_TRUE(texts.has_value());
  ASSERT_EQ((*got)->size(), kCount);
  ASSERT_EQ(texts->size(), kCount);
  EXPECT_EQ(texts->front(), "10.0.0.0/32");
  EXPECT_EQ(texts->back(), "10.15.66.63/32");
  // The texts and one length byte each: no more than the body they came from.
  EXPECT_LE((*got)->TextBytes() + kCount, body.size());
  RecordProperty(
      "bind_ms",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

}  // namespace
}  // namespace vyn::json
