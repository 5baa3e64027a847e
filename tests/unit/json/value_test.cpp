/*
 * Feeds JSON text to Parse and checks either the exact error message or the tree of Value nodes
 * that comes back. Success is asserted before the tree is read; the checks then walk down through
 * members, the key and value pairs of an object, and items, the elements of an array. The nesting
 * limit is pinned from both sides: 10000 arrays parse, 10001 do not.
 */
#include "json/value.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace vyn::json {
namespace {

TEST(Parse, RejectsWhatIsNotOneWholeDocument) {
  struct Case {
    std::string doc;
    std::string want;
  };
  // Blank input and input cut off midway share one message, while text after a finished value is
  // reported by its first stray character. The last row balances its brackets, so that depth alone
  // is at fault.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {" \t\n", "unexpected end of JSON input"},
      {R"({"nftables":[{"set":)", "unexpected end of JSON input"},
      {"{\"nftables\":[]}\nWarning: something\n", "invalid character 'W' after top-level value"},
      {"[] []", "invalid character '[' after top-level value"},
      {"12 3", "invalid character '3' after top-level value"},
      {R"({"a":[1,]})", "invalid character ']' looking for beginning of value"},
      {R"({"a":"\q"})", "invalid character 'q' in string escape code"},
      {std::string(10001, '[') + std::string(10001, ']'),
       "invalid character '[' exceeded max depth"},
  };
  for (const Case& c : cases) {
    Result<Value> got = Parse(c.doc);
    ASSERT_FALSE(got.ok()) << c.doc.substr(0, 40);
    EXPECT_EQ(got.error().Message(), c.want) << c.doc.substr(0, 40);
  }
}

TEST(Parse, BuildsNestedDocumentInOrder) {
  const std::string doc = R"( {"nftables": [
    {"metainfo": {"version": "1.0.6", "json_schema_version": 1}},
    {"set": {"elem": [{"prefix": {"addr": "10.0.0.0", "len": 8}}, "192.0.2.1\u0021"]}}
  ], "k": true, "k": false, "n": null, "x": -1.50e+3, "e": {}, "a": [[]]} )";
  Result<Value> got = Parse(doc);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  const Value& root = *got;
  ASSERT_EQ(root.kind, Kind::Object);
  // Seven, not six: both k entries stay, in document order, so neither value replaces the other.
  ASSERT_EQ(root.members.size(), 7u);
  const char* keys[] = {"nftables", "k", "k", "n", "x", "e", "a"};
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(root.members[i].first, keys[i]);
  EXPECT_EQ(root.members[1].second.kind, Kind::Bool);
  EXPECT_TRUE(root.members[1].second.boolean);
  EXPECT_FALSE(root.members[2].second.boolean);
  EXPECT_EQ(root.members[3].second.kind, Kind::Null);
  EXPECT_EQ(root.members[4].second.kind, Kind::Number);
  // A number keeps the spelling it had in the document, so no digits, sign or exponent are lost to
  // a conversion.
  EXPECT_EQ(root.members[4].second.text, "-1.50e+3");
  EXPECT_EQ(root.members[5].second.kind, Kind::Object);
  EXPECT_TRUE(root.members[5].second.members.empty());
  ASSERT_EQ(root.members[6].second.items.size(), 1u);
  EXPECT_EQ(root.members[6].second.items[0].kind, Kind::Array);

  const Value& items = root.members[0].second;
  ASSERT_EQ(items.kind, Kind::Array);
  ASSERT_EQ(items.items.size(), 2u);
  EXPECT_EQ(items.items[0].members[0].second.members[1].second.text, "1");
  const Value& elem = items.items[1].members[0].second.members[0].second;
  ASSERT_EQ(elem.items.size(), 2u);
  const Value& prefix = elem.items[0].members[0].second;
  EXPECT_EQ(prefix.members[0].second.text, "10.0.0.0");
  EXPECT_EQ(prefix.members[1].second.kind, Kind::Number);
  EXPECT_EQ(prefix.members[1].second.text, "8");
  EXPECT_EQ(elem.items[1].kind, Kind::String);
  EXPECT_EQ(elem.items[1].text, "192.0.2.1!");
}

TEST(Parse, AcceptsScalarsAndFullDepth) {
  Result<Value> s = Parse("\n\"a\\u00e9\" ");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->kind, Kind::String);
  EXPECT_EQ(s->text, "a\xC3\xA9");

  Result<Value> deep = Parse(std::string(10000, '[') + std::string(10000, ']'));
  ASSERT_TRUE(deep.ok()) << deep.error().Message();
  size_t depth = 0;
  for (const Value* v = &*deep; v->kind == Kind::Array; ++depth) {
    if (v->items.empty()) {
      // Breaking out skips the loop's own increment, so the innermost, empty array is counted
      // here. For [[]] the outer array gives 1 and the inner one 2.
      ++depth;
      break;
    }
    v = &v->items[0];
  }
  EXPECT_EQ(depth, 10000u);
}

}  // namespace
}  // namespace vyn::json
