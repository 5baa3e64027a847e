/*
 * Checks how texts are recognised as addresses or networks and sorted into IPv4 and IPv6.
 * AddressFamily judges a bare address, while partitionCIDRs takes a whole list and either fails on
 * an invalid text or returns a Partition. That Partition is read together with the list it came
 * from, through partOf and testing::Answered, so the tests keep the list next to it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "firewall/address.hpp"
#include "firewall/partition.hpp"
#include "unit/firewall/lists.hpp"

namespace vyn::firewall {
namespace {

using Strings = std::vector<std::string>;
using testing::ListOf;

// The texts of one family, absent when there is none.
std::optional<Strings> partOf(const json::TextList& texts, const Partition& p, Family family) {
  // An empty part becomes nullopt, which is how the rows below state that a family is absent.
  Strings out;
  ForEachOfFamily(texts, p.families, family, [&](std::string_view t) { out.emplace_back(t); });
  if (out.empty()) return std::nullopt;
  return out;
}

TEST(AddressFamily, Grammar) {
  struct Row {
    std::string text;
    std::optional<Family> family;
  };
  const std::vector<Row> rows = {
      {"0.0.0.0", Family::IPv4},
      {"255.255.255.255", Family::IPv4},
      {"192.0.2.1", Family::IPv4},
      {"192.0.2.01", std::nullopt},
      {"256.0.0.1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1.2.3.", std::nullopt},
      {"1..2.3", std::nullopt},
      {"1.2.3.1234", std::nullopt},
      {"::", Family::IPv6},
      {"::1", Family::IPv6},
      {"1::", Family::IPv6},
      {"2001:DB8::1", Family::IPv6},
      {"2001:db8:0:0:0:0:0:1", Family::IPv6},
      {"1:2:3:4:5:6:7::", Family::IPv6},
      {"1:2:3:4:5:6:7:8:9", std::nullopt},
      {"1:2:3:4:5:6:7", std::nullopt},
      {"1:2:3:4:5:6:7::8", std::nullopt},  // "::" must stand for at least one group
      {"1::2::3", std::nullopt},
      {":::", std::nullopt},
      {":1::2", std::nullopt},
      {"1::2:", std::nullopt},
      {"12345::", std::nullopt},
      {"g::1", std::nullopt},
      {"::ffff:192.0.2.1", Family::IPv4},
      {"::FFFF:192.0.2.1", Family::IPv4},
      {"0:0:0:0:0:ffff:c000:0201", Family::IPv4},
      {"::ffff:c000:201", Family::IPv4},
      {"::fffe:192.0.2.1", Family::IPv6},
      {"1::ffff:192.0.2.1", Family::IPv6},
      {"::192.0.2.1", Family::IPv6},
      {"1:2:3:4:5:6:192.0.2.1", Family::IPv6},
      {"1:2:3:4:5:6:7:192.0.2.1", std::nullopt},
      {"1:2:3:4:5:6::192.0.2.1", std::nullopt},
      {"::ffff:192.0.2.01", std::nullopt},
      {"::192.0.2.1:1", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {" ::1", std::nullopt},
      {"::1 ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(AddressFamily(row.text), row.family) << "\"" << row.text << "\"";
  }
}

TEST(PartitionCIDRs, SplitsByFamilyKeepingTextAndOrder) {
  struct Row {
    Strings in;
    std::optional<Strings> ipv4, ipv6;
  };
  // Leading zeros in a length, host bits and repeats all come back as given; dropping the zeros is
  // left to BuildInvocation.
  const std::vector<Row> rows = {
      {{}, std::nullopt, std::nullopt},
      {{"10.0.0.0/8", "2001:db8::/32", "192.0.2.1/32"},
       Strings{"10.0.0.0/8", "192.0.2.1/32"},
       Strings{"2001:db8::/32"}},
      {{"2001:db8::/32"}, std::nullopt, Strings{"2001:db8::/32"}},
      {{"192.0.2.1/24", "10.0.0.0/08", "10.0.0.0/0", "10.0.0.0/32", "10.0.0.0/0000000032"},
       Strings{"192.0.2.1/24", "10.0.0.0/08", "10.0.0.0/0", "10.0.0.0/32", "10.0.0.0/0000000032"},
       std::nullopt},
      {{"::ffff:192.0.2.0/120", "::ffff:192.0.2.0/128"},
       Strings{"::ffff:192.0.2.0/120", "::ffff:192.0.2.0/128"},
       std::nullopt},
      {{"2001:DB8::/128", "::/0"}, std::nullopt, Strings{"2001:DB8::/128", "::/0"}},
      {{"10.0.0.0/8", "10.0.0.0/8"}, Strings{"10.0.0.0/8", "10.0.0.0/8"}, std::nullopt},
  };
  for (const Row& row : rows) {
    const json::TextList in = ListOf(row.in);
    Result<Partition> got = partitionCIDRs(in);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(partOf(in, *got, Family::IPv4), row.ipv4);
    EXPECT_EQ(partOf(in, *got, Family::IPv6), row.ipv6);
    EXPECT_EQ(got->ipv4, row.ipv4 ? row.ipv4->size() : 0);
    EXPECT_EQ(got->ipv6, row.ipv6 ? row.ipv6->size() : 0);
    // The answer puts IPv4 before IPv6 whatever the order given, and keeps the order within each
    // family.
    Strings want = row.ipv4.value_or(Strings{});
    for (const std::string& t : row.ipv6.value_or(Strings{})) want.push_back(t);
    EXPECT_EQ(testing::Answered(in, *got).value_or(Strings{}), want);
  }
}

TEST(PartitionCIDRs, RejectsTheFirstInvalidTextAsWritten) {
  const std::vector<std::string> invalid = {
      "",
      "bogus",
      "10.0.0.0",
      "10.0.0.0/",
      "/8",
      "010.0.0.0/8",
      "10.0.0.0/33",
      "10.0.0.0/99999999999999999999",
      "2001:db8::/129",
      "10.0.0.0/+8",
      "10.0.0.0/-1",
      "10.0.0.0/8/8",
      "10.0.0.0/0x8",
      " 10.0.0.0/8",
      "10.0.0.0/8 ",
      "10.0.0.0 /8",
      "fe80::1%eth0/64",
      "10.0.0.0/8 }",
      "10.0.0.0/8; flush ruleset",
      "10.0.0.0/8\n",
      "10.0.0.0/8,192.0.2.0/24",
      "10.0.0.0/8\t",
      std::string("10.0.0.0/8\0", 11),
  };
  for (const std::string& text : invalid) {
    // A valid text before and a second bad one after show that the check passes good texts and
    // reports the first bad one.
    Result<Partition> got = partitionCIDRs({"192.0.2.0/24", text, "also bad"});
    ASSERT_FALSE(got.ok()) << "\"" << text << "\"";
    EXPECT_EQ(got.error().Message(), "invalid CIDR: " + text);
    EXPECT_EQ(got.error().Cause(), nullptr);
  }
}

}  // namespace
}  // namespace vyn::firewall
