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
// (or a set with auto-merge) leaves it, and an IPv6 network.
const std::string kBlocks =
    "add element bridge vyn_firewall smtp_blocked_v4 { 10.0.0.0/8, 192.0.2.7, "
    "172.16.0.1-172.16.0.9 }\n"
    "add element bridge vyn_firewall smtp_blocked_v6 { 2001:db8:1::/48 }";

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
      // The range's block as the listing gives it: 172.16.0.1/32, 172.16.0.2/31, 172.16.0.4/30...
      {"?ip=172.16.0.5", 200, R"({"success":true,"blocked":true,"cidr":"172.16.0.4/30"})"},
      {"?ip=11.0.0.1", 200, R"({"success":true,"blocked":false})"},
      {"?ip=192.0.2.8", 200, R"({"success":true,"blocked":false})"},
      {"?ip=2001:db8:2::1", 200, R"({"success":true,"blocked":false})"},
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

TEST_F(Lookup, EachAnswerIsCountedByItsResult) {
  struct Row {
    std::string query, result;
  } rows[] = {
      {"?ip=10.1.2.3", "blocked"},
      {"?ip=11.0.0.1", "not_blocked"},
      {"?ip=abc", "failed"},
  };
  for (const Row& row : rows) {
    const std::string series = R"(vyn_lookups_total{result=")" + row.result + R"("})";
    const long before = Counted(series);
    LookUp(row.query);
    EXPECT_EQ(Counted(series), before + 1) << series;
  }
}

}  // namespace
}  // namespace vyn::testing

int main(int argc, char** argv) {
  vyn::testing::setupFailure = vyn::testing::EnterPrivateNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
