#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "firewall/lookup.hpp"
#include "firewall/service.hpp"
#include "unit/await.hpp"
#include "unit/firewall/fake_nft.hpp"

namespace vyn::firewall {
namespace {

using testing::Await;
using testing::FakeNft;
using Strings = std::vector<std::string>;

TEST(ParseLookupAddress, TakesOneAddressInItsCanonicalText) {
  struct Row {
    std::string text;
    std::optional<Family> family;  // nothing: refused
    std::string canonical;
  } rows[] = {
      {"192.0.2.1", Family::IPv4, "192.0.2.1"},
      {"0.0.0.0", Family::IPv4, "0.0.0.0"},
      {"2001:DB8:0:0::1", Family::IPv6, "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", Family::IPv6, "2001:db8::1:0:0:1"},
      {"::1", Family::IPv6, "::1"},
      {"::", Family::IPv6, "::"},
      {"64:ff9b::192.0.2.1", Family::IPv6, "64:ff9b::c000:201"},
      // IPv4-mapped addresses name IPv4 hosts, which only the IPv4 set holds.
      {"::ffff:10.1.2.3", Family::IPv4, "10.1.2.3"},
      {"::FFFF:a01:203", Family::IPv4, "10.1.2.3"},
      {"0:0:0:0:0:ffff:10.1.2.3", Family::IPv4, "10.1.2.3"},
      {"", std::nullopt, ""},
      {"10.0.0.0/8", std::nullopt, ""},
      {"2001:db8::/32", std::nullopt, ""},
      {"::ffff:10.1.2.3/128", std::nullopt, ""},
      {"999.1.1.1", std::nullopt, ""},
      {"010.1.1.1", std::nullopt, ""},
      {"10.1.2", std::nullopt, ""},
      {"1:2:3:4:5:6:7:8:9", std::nullopt, ""},
      {"fe80::1%eth0", std::nullopt, ""},
      {" 10.1.2.3", std::nullopt, ""},
      {"10.1.2.3 ", std::nullopt, ""},
      {"abc", std::nullopt, ""},
  };
  for (const Row& row : rows) {
    std::optional<LookupAddress> got = ParseLookupAddress(row.text);
    ASSERT_EQ(got.has_value(), row.family.has_value()) << "'" << row.text << "'";
    if (!got) continue;
    EXPECT_EQ(got->family, *row.family) << row.text;
    EXPECT_EQ(got->text, row.canonical) << row.text;
  }
}

// The set as nft 1.0.6 prints it for "get element", with the given element list.
std::string printed(const std::string& elements, const std::string& set = "smtp_blocked_v4",
                    const std::string& type = "ipv4_addr") {
  return "table bridge vyn_firewall {\n\tset " + set + " {\n\t\ttype " + type +
         "\n\t\tflags interval,timeout\n\t\telements = { " + elements + " }\n\t}\n}\n";
}

LookupAddress v4(const std::string& text) { return {Family::IPv4, text}; }
LookupAddress v6(const std::string& text) { return {Family::IPv6, text}; }

const std::string kUnread = "nft's answer names no network that holds the address";

TEST(ReadLookupAnswer, FindsTheNetworkThatHoldsTheAddress) {
  struct Row {
    std::string name;
    std::string output;
    LookupAddress address;
    std::optional<std::string> cidr;  // nothing: the error
    std::optional<std::string> reason;
  } rows[] = {
      {"a network", printed("10.0.0.0/8"), v4("10.1.2.3"), "10.0.0.0/8", {}},
      {"an IPv6 network",
       printed("2001:db8:1::/48", "smtp_blocked_v6", "ipv6_addr"),
       v6("2001:db8:1:ffff::5"),
       "2001:db8:1::/48",
       {}},
      {"a bare IPv4 address", printed("192.0.2.7"), v4("192.0.2.7"), "192.0.2.7/32", {}},
      {"a bare IPv6 address",
       printed("2001:db8::7", "smtp_blocked_v6", "ipv6_addr"),
       v6("2001:db8::7"),
       "2001:db8::7/128",
       {}},
      {"a range: the listing's block that holds the address",
       printed("10.0.0.1-10.0.0.9"),
       v4("10.0.0.5"),
       "10.0.0.4/30",
       {}},
      {"the range's last block", printed("10.0.0.1-10.0.0.9"), v4("10.0.0.9"), "10.0.0.8/31", {}},
      {"an IPv6 range",
       printed("2001:db8::-2001:db8::ff", "smtp_blocked_v6", "ipv6_addr"),
       v6("2001:db8::80"),
       "2001:db8::/120",
       {}},
      {"newer nft: timeout, expires and comment after the network",
       printed(R"(10.0.0.0/8 timeout 1m40s expires 1m39s comment "x")"), v4("10.1.2.3"),
       "10.0.0.0/8", "x"},
      {"a comment with blanks, commas and braces",
       printed(R"(10.0.0.0/8 comment "spam, from {abuse} desk")"), v4("10.1.2.3"), "10.0.0.0/8",
       "spam, from {abuse} desk"},
      {"counters and no comment",
       printed("10.0.0.0/8 counter packets 3 bytes 180"),
       v4("10.1.2.3"),
       "10.0.0.0/8",
       {}},
      {"the element that holds it among others",
       printed("192.0.2.0/24, 10.0.0.0/8"),
       v4("10.1.2.3"),
       "10.0.0.0/8",
       {}},
      {"elements over several lines",
       printed("192.0.2.0/24,\n\t\t\t     10.0.0.0/8"),
       v4("10.1.2.3"),
       "10.0.0.0/8",
       {}},
      {"nothing holds it", printed("10.0.0.0/8"), v4("11.0.0.1"), {}, {}},
      {"an IPv4 network does not hold an IPv6 address", printed("0.0.0.0/0"), v6("::1"), {}, {}},
      {"no element list", "table bridge vyn_firewall {\n}\n", v4("10.1.2.3"), {}, {}},
      {"cut short", printed("10.0.0.0/8").substr(0, 90), v4("10.1.2.3"), {}, {}},
      {"no output", "", v4("10.1.2.3"), {}, {}},
      {"an element that is no network", printed("bogus"), v4("10.1.2.3"), {}, {}},
  };
  for (const Row& row : rows) {
    Result<LookupAnswer> got = ReadLookupAnswer(row.output, row.address);
    if (!row.cidr) {
      ASSERT_FALSE(got.ok()) << row.name;
      EXPECT_EQ(got.error().Message(), kUnread) << row.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << row.name << ": " << got.error().Message();
    EXPECT_EQ(*got, (LookupAnswer{row.cidr, std::nullopt, row.reason})) << row.name;
  }
}

// The structure listing of the bridge family: the table unless noTable, and the sets given as
// name and type.
std::string structure(const std::vector<std::pair<std::string, std::string>>& sets,
                      bool noTable = false) {
  std::string out = R"({"nftables": [{"metainfo": {"version": "1.0.6"}})";
  if (!noTable) out += R"(, {"table": {"family": "bridge", "name": "vyn_firewall"}})";
  for (const auto& [name, type] : sets) {
    out += R"(, {"set": {"family": "bridge", "name": ")" + name +
           R"(", "table": "vyn_firewall", "type": ")" + type +
           R"(", "flags": ["interval", "timeout"]}})";
  }
  return out + "]}\n";
}
const std::string kBothSets =
    structure({{"smtp_blocked_v4", "ipv4_addr"}, {"smtp_blocked_v6", "ipv6_addr"}});

class Operations : public RunObserver {
 public:
  void Ran(std::string_view operation, RunOutcome, double) override {
    told.emplace_back(operation);
  }
  void SetSize(std::string_view, std::int64_t) override {}
  Strings told;
};

TEST(ServiceLookup, OneRunWhenFoundAndALookAtTheRulesetWhenRefused) {
  const std::string get4 = "get element bridge vyn_firewall smtp_blocked_v4 { 10.1.2.3 }";
  const std::string get6 = "get element bridge vyn_firewall smtp_blocked_v6 { 2001:db8::1 }";
  const std::string check = "-j -t list ruleset bridge";
  const CommandResult noSuchFile{
      "Error: Could not process rule: No such file or directory\n" + get4 + "\n^^^^\n",
      Error("exit status 1"), RunOutcome::Failed};
  const std::string notFound = R"(exec: "nft": executable file not found in $PATH)";
  struct Row {
    std::string name;
    LookupAddress address;
    std::vector<CommandResult> replies;
    Strings calls;
    std::optional<std::string> cidr;  // with error empty: blocked, or not when absent
    std::string error;
    ErrorKind kind = ErrorKind::Internal;
  } rows[] = {
      {"found", v4("10.1.2.3"), {{printed("10.0.0.0/8"), {}}}, {get4}, "10.0.0.0/8", ""},
      {"an IPv6 address asks the IPv6 set",
       v6("2001:db8::1"),
       {{printed("2001:db8::/32", "smtp_blocked_v6", "ipv6_addr"), {}}},
       {get6},
       "2001:db8::/32",
       ""},
      {"refused, with the table and the set in place: not blocked",
       v4("10.1.2.3"),
       {noSuchFile, {kBothSets, {}}},
       {get4, check},
       {},
       ""},
      {"the other family's set missing does not matter",
       v4("10.1.2.3"),
       {noSuchFile, {structure({{"smtp_blocked_v4", "ipv4_addr"}}), {}}},
       {get4, check},
       {},
       ""},
      {"no table",
       v4("10.1.2.3"),
       {noSuchFile, {structure({}, true), {}}},
       {get4, check},
       {},
       "failed to look up 10.1.2.3: table bridge vyn_firewall is missing"},
      {"no set",
       v6("2001:db8::1"),
       {noSuchFile, {structure({{"smtp_blocked_v4", "ipv4_addr"}}), {}}},
       {get6, check},
       {},
       "failed to look up 2001:db8::1: set smtp_blocked_v6 is missing"},
      {"a set of the other type",
       v4("10.1.2.3"),
       {noSuchFile,
        {structure({{"smtp_blocked_v4", "ipv6_addr"}, {"smtp_blocked_v6", "ipv6_addr"}}), {}}},
       {get4, check},
       {},
       "failed to look up 10.1.2.3: set smtp_blocked_v4 has type ipv6_addr, not ipv4_addr"},
      {"a ruleset listing that cannot be read",
       v4("10.1.2.3"),
       {noSuchFile, {"garbage", {}}},
       {get4, check},
       {},
       "failed to look up 10.1.2.3: nft's listing of the ruleset could not be read"},
      {"the look at the ruleset fails",
       v4("10.1.2.3"),
       {noSuchFile, {"Error: denied\n", Error("exit status 1"), RunOutcome::Failed}},
       {get4, check},
       {},
       "failed to look up 10.1.2.3: failed to read the ruleset: Error: denied - exit status 1"},
      {"killed: no look, the run's own error",
       v4("10.1.2.3"),
       {{"cut short", Error("signal: killed"), RunOutcome::Killed}},
       {get4},
       {},
       "failed to look up 10.1.2.3: cut short - signal: killed"},
      {"no nft",
       v4("10.1.2.3"),
       {{"", Error(notFound), RunOutcome::NotFound}},
       {get4},
       {},
       "failed to look up 10.1.2.3:  - " + notFound},
      {"the client went away",
       v4("10.1.2.3"),
       {{"", Error("cancelled: signal: killed", ErrorKind::Cancelled), RunOutcome::Killed}},
       {get4},
       {},
       "failed to look up 10.1.2.3:  - cancelled: signal: killed",
       ErrorKind::Cancelled},
      {"found, but nothing printed holds the address",
       v4("10.1.2.3"),
       {{printed("192.0.2.0/24"), {}}},
       {get4},
       {},
       "failed to look up 10.1.2.3: " + kUnread},
  };
  for (const Row& row : rows) {
    FakeNft fake;
    for (const CommandResult& reply : row.replies)
      fake.Reply(reply.output, reply.error, reply.outcome);
    auto operations = std::make_shared<Operations>();
    Service service{fake.Factory(), operations};
    Result<LookupAnswer> got = Await(service.Lookup(row.address));

    Strings calls;
    for (const FakeNft::Call& call : fake.Calls()) {
      std::string line;
      for (const std::string& arg : call.args) line += (line.empty() ? "" : " ") + arg;
      calls.push_back(line);
      EXPECT_FALSE(call.input) << row.name;
    }
    EXPECT_EQ(calls, row.calls) << row.name;
    Strings expectedOperations{"lookup"};
    if (row.calls.size() > 1) expectedOperations.push_back("check");
    EXPECT_EQ(operations->told, expectedOperations) << row.name;

    if (!row.error.empty()) {
      ASSERT_FALSE(got.ok()) << row.name;
      EXPECT_EQ(got.error().Message(), row.error) << row.name;
      EXPECT_EQ(got.error().Kind(), row.kind) << row.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << row.name << ": " << got.error().Message();
    EXPECT_EQ(got->cidr, row.cidr) << row.name;
  }
}

}  // namespace
}  // namespace vyn::firewall
