/*
 * Checks how the JSON that nft prints for a set becomes a list of networks. The tests build
 * documents with listing, or write them out whole, and pass them to parseNftJSON for the networks
 * alone or to parseNftEntries for networks with seconds left and comments. An element of unknown
 * shape is skipped, while a document of the wrong form is an error. Ranges are turned into the
 * CIDR blocks that cover them.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "firewall/listing.hpp"

namespace vyn::firewall {
namespace {

using Strings = std::vector<std::string>;

// A listing as nft prints it: the metadata item, then the set item around elem.
std::string listing(const std::string& elem) {
  // The argument is put in as raw JSON, so a test can also pass something that is not an array.
  return R"({"nftables": [{"metainfo": {"version": "1.0.6", "json_schema_version": 1}},)"
         R"( {"set": {"family": "bridge", "name": "smtp_blocked_v4", "table": "vyn_firewall",)"
         R"( "type": "ipv4_addr", "handle": 1, "flags": ["interval"], "elem": )" +
         elem + "}}]}";
}

TEST(ParseNftJSON, ElementShapes) {
  struct Row {
    std::string element;
    std::optional<std::string> text;  // nothing: skipped
  };
  // In a prefix the address is copied unchecked and a missing length counts as 0, but the address
  // must be a non-empty string and the length an integer that fits in 64 signed bits:
  // 9223372036854775807 passes and one more is skipped. A bare address is checked, keeps its
  // spelling and gets /32, or /128 for IPv6; an IPv4-mapped one gets /32. A wrapper is opened once
  // only, so an elem within an elem is skipped.
  const std::vector<Row> rows = {
      {R"({"prefix": {"addr": "10.0.0.0", "len": 8}})", "10.0.0.0/8"},
      {R"({"prefix": {"addr": "2001:db8::", "len": 32}})", "2001:db8::/32"},
      {R"({"prefix": {"len": 8, "addr": "10.0.0.0", "other": [1]}, "x": 1})", "10.0.0.0/8"},
      {R"({"prefix": {"addr": "10.0.0.0"}})", "10.0.0.0/0"},
      {R"({"prefix": {"addr": "not checked", "len": -3}})", "not checked/-3"},
      {R"({"prefix": {"addr": "10.0.0.0", "len": 9223372036854775807}})",
       "10.0.0.0/9223372036854775807"},
      {R"({"prefix": {"addr": "10.0.0.0", "len": 9223372036854775808}})", std::nullopt},
      {R"({"prefix": {"addr": "", "len": 8}})", std::nullopt},
      {R"({"prefix": {"len": 8}})", std::nullopt},
      {R"({"prefix": {"addr": "10.0.0.0", "len": "8"}})", std::nullopt},
      {R"({"prefix": {"addr": "10.0.0.0", "len": 8.0}})", std::nullopt},
      {R"({"prefix": {"addr": "10.0.0.0", "len": 8e0}})", std::nullopt},
      {R"({"prefix": {"addr": 10, "len": 8}})", std::nullopt},
      {R"({"prefix": "10.0.0.0/8"})", std::nullopt},
      {R"({"prefix": null})", std::nullopt},
      {R"("192.0.2.1")", "192.0.2.1/32"},
      {R"("2001:DB8::1")", "2001:DB8::1/128"},
      {R"("::ffff:192.0.2.1")", "::ffff:192.0.2.1/32"},
      {R"("::ffff:c000:201")", "::ffff:c000:201/32"},
      {R"("fe80::1%eth0")", std::nullopt},
      {R"("192.0.2.01")", std::nullopt},
      {R"("")", std::nullopt},
      {R"("bogus")", std::nullopt},
      {R"({"range": ["10.0.0.9", "10.0.0.1"]})", std::nullopt},
      {R"({"range": ["10.0.0.1", "::1"]})", std::nullopt},
      {R"({"range": ["10.0.0.1"]})", std::nullopt},
      {R"({"range": "10.0.0.1-10.0.0.9"})", std::nullopt},
      {R"({"range": ["10.0.0.1", "10.0.0.1"]})", "10.0.0.1/32"},
      // Elements with a timeout or a comment come wrapped.
      {R"({"elem": {"val": "10.0.0.1", "timeout": 30}})", "10.0.0.1/32"},
      {R"({"elem": {"val": {"prefix": {"addr": "10.0.0.0", "len": 8}}, "comment": "c"}})",
       "10.0.0.0/8"},
      {R"({"elem": {"val": {"range": ["10.0.0.1", "10.0.0.1"]}, "timeout": 9}})", "10.0.0.1/32"},
      {R"({"elem": {"val": {"elem": {"val": "10.0.0.1"}}}})", std::nullopt},
      {R"({"elem": {"val": 7, "timeout": 30}})", std::nullopt},
      {R"({"elem": {"timeout": 30}})", std::nullopt},
      {R"({"elem": ["10.0.0.1"]})", std::nullopt},
      {"8", std::nullopt},
      {"true", std::nullopt},
      {"false", std::nullopt},
      {"null", std::nullopt},
      {R"(["10.0.0.1"])", std::nullopt},
  };
  for (const Row& row : rows) {
    // Each shape stands between two good elements, which must survive it.
    Result<json::OptionalStrings> got =
        parseNftJSON(listing(R"(["192.0.2.7", )" + row.element + R"(, "192.0.2.8"])"));
    ASSERT_TRUE(got.ok()) << row.element << ": " << got.error().Message();
    // The neighbours come out as /32 networks in their old places, so the comparison also checks
    // the order.
    Strings want = {"192.0.2.7/32"};
    if (row.text) want.push_back(*row.text);
    want.push_back("192.0.2.8/32");
    EXPECT_EQ(got.value(), want) << row.element;
  }
}

TEST(ParseNftJSON, Documents) {
  struct Row {
    std::string name;
    std::string document;
    json::OptionalStrings want;
  };
  // A result without networks is nullopt, not an empty list, whether the set was empty or its
  // elements were all skipped. Of duplicate keys the last wins, even if it is null. A set member
  // that isn't an object is different: it drops its whole item, even when a good set member
  // follows.
  const std::vector<Row> rows = {
      {"empty set", R"({"nftables": [{"metainfo": {}}, {"set": {"name": "s"}}]})", std::nullopt},
      {"empty elem", listing("[]"), std::nullopt},
      {"only skipped elements", listing(R"([{"range": [1, 2]}, 5])"), std::nullopt},
      {"no nftables", R"({"other": 1})", std::nullopt},
      {"nftables null", R"({"nftables": null})", std::nullopt},
      {"document null", " null ", std::nullopt},
      {"mixed shapes in order",
       listing(R"([{"prefix": {"addr": "10.0.0.0", "len": 8}}, "192.0.2.1",)"
               R"( {"prefix": {"addr": "2001:db8::", "len": 32}}])"),
       Strings{"10.0.0.0/8", "192.0.2.1/32", "2001:db8::/32"}},
      {"two sets in order",
       R"({"nftables": [{"set": {"elem": ["192.0.2.1"]}}, {"set": {"elem": ["::1"]}}]})",
       Strings{"192.0.2.1/32", "::1/128"}},
      {"odd items skipped",
       R"({"nftables": [5, "x", null, [], {"set": null}, {"set": 7}, {"table": {}},)"
       R"( {"set": {"elem": "192.0.2.9"}}, {"set": {"elem": {}}}, {"set": {"elem": ["192.0.2.1"]}}]})",
       Strings{"192.0.2.1/32"}},
      {"last duplicate key wins",
       R"({"nftables": [{"set": {"elem": ["192.0.2.1"], "elem": ["192.0.2.2"]}}]})",
       Strings{"192.0.2.2/32"}},
      {"last nftables member wins, null as absent",
       R"({"nftables": [{"set": {"elem": ["192.0.2.1"]}}], "nftables": null})", std::nullopt},
      {"last set member wins",
       R"({"nftables": [{"set": {"elem": ["192.0.2.1"]}, "set": {"elem": ["192.0.2.2"]}}]})",
       Strings{"192.0.2.2/32"}},
      {"a set member of another kind spoils only its item",
       R"({"nftables": [{"set": 5, "set": {"elem": ["192.0.2.1"]}},)"
       R"( {"set": {"elem": [1], "elem": ["192.0.2.3"]}}, {"set": {"elem": ["192.0.2.4"]}}]})",
       Strings{"192.0.2.3/32", "192.0.2.4/32"}},
      {"white space around", "\n\t " + listing(R"(["192.0.2.1"])") + "\n\n",
       Strings{"192.0.2.1/32"}},
  };
  for (const Row& row : rows) {
    Result<json::OptionalStrings> got = parseNftJSON(row.document);
    ASSERT_TRUE(got.ok()) << row.name << ": " << got.error().Message();
    EXPECT_EQ(got.value(), row.want) << row.name;
  }
}

TEST(ParseNftJSON, DocumentErrors) {
  // These fail as a whole: text that isn't JSON, a top level other than an object or null, an
  // nftables member that isn't an array, and anything but white space after the document. A bad
  // second nftables member fails even after a good first one.
  const std::vector<std::string> documents = {
      "",
      " \n\t",
      "[]",
      R"("text")",
      "42",
      "true",
      R"({"nftables": {}})",
      R"({"nftables": "x"})",
      R"({"nftables": [1], "nftables": 2})",
      R"({"nftables": [)",
      R"({"nftables": []} {})",
      listing(R"(["192.0.2.1"])") + "\nWarning: something odd\n",
      "Error: Could not process rule: No such file or directory\n",
  };
  for (const std::string& document : documents) {
    Result<json::OptionalStrings> got = parseNftJSON(document);
    ASSERT_FALSE(got.ok()) << "\"" << document << "\"";
    EXPECT_TRUE(got.error().Message().starts_with("failed to parse nft JSON: "))
        << got.error().Message();
    ASSERT_NE(got.error().Cause(), nullptr);
    // The fixed prefix is only wrapped around the parser's own error, which stays reachable as the
    // cause.
    EXPECT_EQ(got.error().Message(), "failed to parse nft JSON: " + got.error().Cause()->Message());
  }
  // For a wrong type the cause names the kind that was found and the path of the field.
  EXPECT_EQ(parseNftJSON(R"({"nftables": [], "nftables": {}})").error().Message(),
            "failed to parse nft JSON: json: cannot unmarshal object into nftOutput.nftables");
}

}  // namespace
}  // namespace vyn::firewall

namespace vyn::firewall {
namespace {

// What nft 1.0.6 lists for a set with the timeout flag: permanent and expiring elements side by
// side, a range that expires, and an element with a comment.
TEST(ParseNftEntries, EachNetworkWithTheSecondsItHasLeft) {
  const std::string elem =
      R"([{"prefix": {"addr": "10.0.0.0", "len": 8}},)"
      R"( {"elem": {"val": {"prefix": {"addr": "192.0.2.0", "len": 24}}, "timeout": 60,)"
      R"( "expires": 59}},)"
      R"( {"elem": {"val": "198.51.100.7", "timeout": 3600, "expires": 3599}},)"
      R"( {"elem": {"val": {"range": ["198.51.100.10", "198.51.100.11"]}, "timeout": 100,)"
      R"( "expires": 99}},)"
      R"( {"elem": {"val": "198.51.100.8", "timeout": 30}},)"
      R"( {"elem": {"val": {"prefix": {"addr": "203.0.113.0", "len": 24}}, "comment": "hi"}},)"
      R"( {"elem": {"val": "203.0.114.1", "timeout": 9, "expires": 8, "comment": "a \"b\""}}])";
  Result<OptionalEntries> got = parseNftEntries(listing(elem));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // Each row holds the network, the seconds left and the comment. The range from .10 to .11 starts
  // on an even address, so it becomes a single /31 that carries the range's 99 seconds.
  const std::vector<ListedEntry> want = {
      {"10.0.0.0/8", std::nullopt},     {"192.0.2.0/24", 59},
      {"198.51.100.7/32", 3599},        {"198.51.100.10/31", 99},
      {"198.51.100.8/32", 30},          {"203.0.113.0/24", std::nullopt, "hi"},
      {"203.0.114.1/32", 8, "a \"b\""},
  };
  EXPECT_EQ(got.value(), want);

  // Both parsers must agree on the same listing: the same networks in the same order, with the
  // extra data left out here.
  Result<json::OptionalStrings> plain = parseNftJSON(listing(elem));
  ASSERT_TRUE(plain.ok());
  ASSERT_TRUE(plain->has_value());
  // The sizes must match before the loop, which indexes both lists.
  ASSERT_EQ((*plain)->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ((**plain)[i], want[i].cidr);
}

// nft lists a range when a set merges adjacent elements or another tool added one; leaving it out
// would tell the controller that the set lacks networks it holds.
TEST(ParseNftJSON, RangesAreTheBlocksThatCoverThemExactly) {
  struct Row {
    std::string first, last;
    std::vector<std::string> blocks;
  };
  const Row rows[] = {
      {"10.0.0.1", "10.0.0.9", {"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/30", "10.0.0.8/31"}},
      {"10.0.0.0", "10.0.1.255", {"10.0.0.0/23"}},
      {"10.0.0.255", "10.0.1.0", {"10.0.0.255/32", "10.0.1.0/32"}},
      {"192.0.2.7", "192.0.2.7", {"192.0.2.7/32"}},
      {"0.0.0.0", "255.255.255.255", {"0.0.0.0/0"}},
      {"255.255.255.254", "255.255.255.255", {"255.255.255.254/31"}},
      {"2001:db8::", "2001:db8::ffff", {"2001:db8::/112"}},
      {"2001:db8::1", "2001:db8::4", {"2001:db8::1/128", "2001:db8::2/127", "2001:db8::4/128"}},
      {"::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", {"::/0"}},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe",
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
       {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe/127"}},
  };
  for (const Row& row : rows) {
    Result<json::OptionalStrings> got = parseNftJSON(
        listing(R"([{"range": [")" + row.first + R"(", ")" + row.last + R"("]}, "192.0.2.200"])"));
    ASSERT_TRUE(got.ok()) << got.error().Message();
    std::vector<std::string> want = row.blocks;
    // The plain address after the range shows that the blocks take the range's place in the list
    // and that parsing goes on behind them.
    want.push_back("192.0.2.200/32");
    EXPECT_EQ(got.value(), want) << row.first << " - " << row.last;
  }
}

}  // namespace
}  // namespace vyn::firewall
