// Lookups of one address against the real nft. main() moves this process into a network
// namespace of its own before anything starts, so the agent, its nft runs and the HTTP traffic
// all stay there and the host's ruleset is never touched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "blackbox/agent_fixture.hpp"
#include "support/private_network.hpp"

namespace vyn::testing {
namespace {

std::string setupFailure;

void nft(const std::string& commands) {
  std::string out;
  EXPECT_EQ(RunCommand({"nft", "-f", "-"}, &out, commands + "\n"), 0) << commands << "\n" << out;
}

// The sets the lookups run against: a network and a bare address, a range as another tool
// (or a set with auto-merge) leaves it, networks and single addresses side by side, a network
// with a comment, networks that reach the last address, and IPv6 networks and addresses.
const std::string kBlocks =
    "add element bridge vyn_firewall smtp_blocked_v4 { 10.0.0.0/8, 192.0.2.7, "
    "172.16.0.1-172.16.0.9, 198.51.100.0/24, 198.51.101.0/24, 203.0.113.6, 203.0.113.7, "
    "203.0.113.8, 100.64.0.0/10 comment \"by hand\", 255.255.255.0/24 }\n"
    "add element bridge vyn_firewall smtp_blocked_v6 { 2001:db8:1::/48, 2001:db8::7, "
    "2001:db8::8, ffff::/16 }";

const std::string kInvalid =
    R"({"success":false,"error":"Invalid request: ip must be an IPv4 or IPv6 address"})";

// The agent with a read key beside API_KEY: a lookup changes nothing, so a read key may make one.
class Lookup : public AgentSuite {
 protected:
  static inline const std::string kReadKey = "dashboard key";

  static void SetUpTestSuite() {
    if (!setupFailure.empty()) return;
    const std::string keys = TempDir() + "/keys";
    std::string line;
    ASSERT_EQ(
        RunCommand({VYN_AGENT_BIN, "--hash-key", "dashboard", "read"}, &line, kReadKey + "\n"), 0)
        << line;
    WriteFile(keys, line);
    ASSERT_EQ(::chmod(keys.c_str(), 0600), 0);
    StartAgent({{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"API_KEYS_FILE", keys}});
  }
  void SetUp() override {
    if (!setupFailure.empty()) GTEST_SKIP() << setupFailure;
    nft("flush ruleset\ninclude \"" VYN_SOURCE_DIR "/deploy/vyn-firewall.nft\"\n" + kBlocks);
  }
  static CurlResult LookUp(const std::string& query) {
    return Get("/api/smtp/lookup" + query, {"-H", "Authorization: Bearer " + kReadKey});
  }
  // The value of one series of the agent's metrics; 0 before it has one.
  static long Counted(const std::string& series) {
    CurlResult r = Get("/api/metrics", {"-H", "Authorization: Bearer " + kReadKey});
    EXPECT_EQ(r.status, 200);
    std::size_t at = r.body.find("\n" + series + " ");
    if (at == std::string::npos) return 0;
    return std::stol(r.body.substr(at + series.size() + 2));
  }
};

TEST_F(Lookup, AnswersTheNetworkThatHoldsTheAddress) {
  struct Row {
    std::string query;
    int status;
    std::string body;
  } rows[] = {
      {"?ip=10.1.2.3", 200, R"({"success":true,"blocked":true,"cidr":"10.0.0.0/8"})"},
      {"?ip=2001:db8:1:ffff::5", 200,
       R"({"success":true,"blocked":true,"cidr":"2001:db8:1::/48"})"},
      {"?ip=2001:DB8:1:0::1", 200, R"({"success":true,"blocked":true,"cidr":"2001:db8:1::/48"})"},
      {"?ip=::ffff:10.1.2.3", 200, R"({"success":true,"blocked":true,"cidr":"10.0.0.0/8"})"},
      {"?ip=192.0.2.7", 200, R"({"success":true,"blocked":true,"cidr":"192.0.2.7/32"})"},
      // The range's block as the listing gives it: 172.16.0.1/32, 172.16.0.2/31, 172.16.0.4/30,
      // 172.16.0.8/31.
      {"?ip=172.16.0.5", 200, R"({"success":true,"blocked":true,"cidr":"172.16.0.4/30"})"},
      {"?ip=172.16.0.1", 200, R"({"success":true,"blocked":true,"cidr":"172.16.0.1/32"})"},
      {"?ip=172.16.0.9", 200, R"({"success":true,"blocked":true,"cidr":"172.16.0.8/31"})"},
      {"?ip=172.16.0.10", 200, R"({"success":true,"blocked":false})"},
      {"?ip=172.16.0.0", 200, R"({"success":true,"blocked":false})"},
      // Where one network ends the next begins: each address is in its own.
      {"?ip=198.51.101.0", 200, R"({"success":true,"blocked":true,"cidr":"198.51.101.0/24"})"},
      {"?ip=198.51.101.9", 200, R"({"success":true,"blocked":true,"cidr":"198.51.101.0/24"})"},
      {"?ip=198.51.100.255", 200, R"({"success":true,"blocked":true,"cidr":"198.51.100.0/24"})"},
      {"?ip=198.51.102.0", 200, R"({"success":true,"blocked":false})"},
      {"?ip=203.0.113.7", 200, R"({"success":true,"blocked":true,"cidr":"203.0.113.7/32"})"},
      {"?ip=203.0.113.8", 200, R"({"success":true,"blocked":true,"cidr":"203.0.113.8/32"})"},
      {"?ip=203.0.113.9", 200, R"({"success":true,"blocked":false})"},
      {"?ip=100.127.0.1", 200,
       R"({"success":true,"blocked":true,"cidr":"100.64.0.0/10","reason":"by hand"})"},
      {"?ip=255.255.255.255", 200, R"({"success":true,"blocked":true,"cidr":"255.255.255.0/24"})"},
      {"?ip=255.255.254.255", 200, R"({"success":true,"blocked":false})"},
      {"?ip=11.0.0.1", 200, R"({"success":true,"blocked":false})"},
      {"?ip=192.0.2.8", 200, R"({"success":true,"blocked":false})"},
      {"?ip=2001:db8:2::1", 200, R"({"success":true,"blocked":false})"},
      {"?ip=2001:db8::8", 200, R"({"success":true,"blocked":true,"cidr":"2001:db8::8/128"})"},
      {"?ip=2001:db8::9", 200, R"({"success":true,"blocked":false})"},
      {"?ip=ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 200,
       R"({"success":true,"blocked":true,"cidr":"ffff::/16"})"},
      {"", 400, kInvalid},
      {"?ip=", 400, kInvalid},
      {"?ip=10.0.0.0/8", 400, kInvalid},
      {"?ip=999.1.1.1", 400, kInvalid},
      {"?ip=fe80::1%25eth0", 400, kInvalid},
      {"?ip=abc", 400, kInvalid},
      {"?ip=+10.1.2.3", 400, kInvalid},
  };
  for (const Row& row : rows) {
    CurlResult r = LookUp(row.query);
    EXPECT_EQ(r.status, row.status) << row.query;
    EXPECT_EQ(r.body, row.body) << row.query;
  }
}

// A network that takes in every address, and one that is a single address, alone in their
// sets.
TEST_F(Lookup, AnswersTheWholeSpaceAndTheLastAddress) {
  struct Row {
    std::string elements;  // after "add element bridge vyn_firewall "
    std::string ip;
    std::string cidr;
  } rows[] = {
      {"smtp_blocked_v4 { 0.0.0.0/0 }", "0.0.0.0", "0.0.0.0/0"},
      {"smtp_blocked_v4 { 0.0.0.0/0 }", "10.1.2.3", "0.0.0.0/0"},
      {"smtp_blocked_v4 { 0.0.0.0/0 }", "255.255.255.255", "0.0.0.0/0"},
      {"smtp_blocked_v4 { 255.255.255.255 }", "255.255.255.255", "255.255.255.255/32"},
      {"smtp_blocked_v4 { 0.0.0.0 }", "0.0.0.0", "0.0.0.0/32"},
      {"smtp_blocked_v6 { ::/0 }", "::", "::/0"},
      {"smtp_blocked_v6 { ::/0 }", "2001:db8::1", "::/0"},
      {"smtp_blocked_v6 { ::/0 }", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "::/0"},
      {"smtp_blocked_v6 { ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff }",
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128"},
  };
  for (const Row& row : rows) {
    nft("flush set bridge vyn_firewall smtp_blocked_v4\n"
        "flush set bridge vyn_firewall smtp_blocked_v6\n"
        "add element bridge vyn_firewall " +
        row.elements);
    CurlResult r = LookUp("?ip=" + row.ip);
    EXPECT_EQ(r.status, 200) << row.elements << " " << row.ip;
    EXPECT_EQ(r.body, R"({"success":true,"blocked":true,"cidr":")" + row.cidr + R"("})")
        << row.elements << " " << row.ip;
  }
}

// The kernel tells what is left of a block's timeout, and its comment, which nft 1.0.6's "get
// element" does not print.
TEST_F(Lookup, AnswersTheTimeLeftAndTheReason) {
  nft("add element bridge vyn_firewall smtp_blocked_v6 { 2001:db8:5::/64 timeout 1d comment "
      "\"spam run\" }");
  CurlResult r = LookUp("?ip=2001:db8:5::1");
  EXPECT_EQ(r.status, 200);
  const std::string head =
      R"({"success":true,"blocked":true,"cidr":"2001:db8:5::/64","expires_in":)";
  const std::string tail = R"(,"reason":"spam run"})";
  ASSERT_TRUE(r.body.starts_with(head) && r.body.ends_with(tail)) << r.body;
  const long left =
      std::stol(r.body.substr(head.size(), r.body.size() - head.size() - tail.size()));
  // Whole seconds, rounded down, and counting down from the day since the element was added.
  EXPECT_LT(left, 86400);
  EXPECT_GT(left, 86400 - 600);
}

// nft says "No such file or directory" alike for an address the set lacks and for a set that
// is not there: a missing set is never taken for a miss.
TEST_F(Lookup, AMissingTableOrSetIsAnErrorNotAMiss) {
  struct Row {
    std::string name;
    std::string ruleset;  // after "flush ruleset"
    std::string ip;
    int status;
    std::string body;
  } rows[] = {
      {"no table", "", "10.1.2.3", 500,
       R"({"success":false,"error":"failed to look up 10.1.2.3: table bridge vyn_firewall is missing"})"},
      {"no IPv6 set",
       "add table bridge vyn_firewall\n"
       "add set bridge vyn_firewall smtp_blocked_v4 { type ipv4_addr; flags interval; }",
       "2001:db8::1", 500,
       R"({"success":false,"error":"failed to look up 2001:db8::1: set smtp_blocked_v6 is missing"})"},
      {"the IPv4 set alone answers for IPv4",
       "add table bridge vyn_firewall\n"
       "add set bridge vyn_firewall smtp_blocked_v4 { type ipv4_addr; flags interval; }",
       "10.1.2.3", 200, R"({"success":true,"blocked":false})"},
  };
  for (const Row& row : rows) {
    nft("flush ruleset\n" + row.ruleset);
    CurlResult r = LookUp("?ip=" + row.ip);
    EXPECT_EQ(r.status, row.status) << row.name;
    EXPECT_EQ(r.body, row.body) << row.name;
  }
}

// A set loaded without the interval flag holds single addresses, each its own /32.
TEST_F(Lookup, ASetWithoutIntervalsIsLookedInAllTheSame) {
  nft("flush ruleset\nadd table bridge vyn_firewall\n"
      "add set bridge vyn_firewall smtp_blocked_v4 { type ipv4_addr; }\n"
      "add element bridge vyn_firewall smtp_blocked_v4 { 10.1.2.3 }");
  struct Row {
    std::string ip, body;
  } rows[] = {
      {"10.1.2.3", R"({"success":true,"blocked":true,"cidr":"10.1.2.3/32"})"},
      {"10.1.2.4", R"({"success":true,"blocked":false})"},
  };
  for (const Row& row : rows) {
    CurlResult r = LookUp("?ip=" + row.ip);
    EXPECT_EQ(r.status, 200) << row.ip;
    EXPECT_EQ(r.body, row.body) << row.ip;
  }
}

// Each lookup is counted by its result. The kernel answers it without nft: only a miss runs
// nft, to list the ruleset's structure.
TEST_F(Lookup, EachAnswerIsCountedByItsResult) {
  const std::string nftLookups = R"(vyn_nft_runs_total{operation="lookup",outcome="ok"})";
  const std::string nftChecks = R"(vyn_nft_runs_total{operation="check",outcome="ok"})";
  struct Row {
    std::string query, result;
    long checks;
  } rows[] = {
      {"?ip=10.1.2.3", "blocked", 0},
      {"?ip=11.0.0.1", "not_blocked", 1},
      {"?ip=abc", "failed", 0},
  };
  for (const Row& row : rows) {
    const std::string series = R"(vyn_lookups_total{result=")" + row.result + R"("})";
    const long before = Counted(series);
    const long lookupsBefore = Counted(nftLookups), checksBefore = Counted(nftChecks);
    LookUp(row.query);
    EXPECT_EQ(Counted(series), before + 1) << series;
    EXPECT_EQ(Counted(nftLookups), lookupsBefore) << row.query;
    EXPECT_EQ(Counted(nftChecks), checksBefore + row.checks) << row.query;
  }
}

}  // namespace
}  // namespace vyn::testing

int main(int argc, char** argv) {
  vyn::testing::setupFailure = vyn::testing::EnterPrivateNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
