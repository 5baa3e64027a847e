// The agent against the real nft. main() moves this process into a network namespace of its
// own before anything starts, so the agent it launches, the nft runs and the HTTP traffic all
// stay there and the host's ruleset is never touched.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include "blackbox/agent_fixture.hpp"
#include "blackbox/detail_listing.hpp"
#include "blackbox/nft.hpp"
#include "support/private_network.hpp"

namespace vyn::testing {
namespace {

std::string setupFailure;

// The elements of a set as nft prints them, one text per element, sorted.
std::vector<std::string> elements(const std::string& set) {
  std::string out = nft({"list", "set", "bridge", "vyn_firewall", set});
  std::vector<std::string> items;
  size_t open = out.find("elements = {");
  if (open == std::string::npos) return items;
  std::string body = out.substr(open + 12, out.find('}', open) - open - 12);
  std::string item;
  for (char c : body + ",") {
    if (c == ',') {
      if (!item.empty()) items.push_back(item);
      item.clear();
    } else if (!std::isspace(static_cast<unsigned char>(c))) {
      item += c;
    }
  }
  std::sort(items.begin(), items.end());
  return items;
}

// Both sets as a ruleset older than deploy/vyn-firewall.nft declared them: without the timeout
// flag.
const std::string kSetsWithoutTimeoutFlag =
    "flush ruleset\n"
    "add table bridge vyn_firewall\n"
    "add set bridge vyn_firewall smtp_blocked_v4 { type ipv4_addr; flags interval; }\n"
    "add set bridge vyn_firewall smtp_blocked_v6 { type ipv6_addr; flags interval; }\n";

class RealNft : public AgentSuite {
 protected:
  static void SetUpTestSuite() {
    if (!setupFailure.empty()) return;
    StartAgent({{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}});
  }
  void SetUp() override {
    if (!setupFailure.empty()) GTEST_SKIP() << setupFailure;
    LoadDeployedRuleset();
  }
  static CurlResult Call(const std::string& method, const std::string& path,
                         const std::string& body = "") {
    std::vector<std::string> args = {"-X", method, "-H", "Authorization: Bearer " + kKey};
    if (!body.empty()) {
      args.push_back("--data-binary");
      args.push_back(body);
    }
    args.push_back(Url(path));
    return Curl(args);
  }
  // Every network of both sets with the seconds it has left, none for a permanent block, as
  // the detail listing gives them.
  static std::map<std::string, std::optional<long>> Blocks() {
    CurlResult r = Call("GET", "/api/smtp/blocked?detail=true");
    EXPECT_EQ(r.status, 200) << r.body;
    return DetailListing(r.body);
  }
};

TEST_F(RealNft, RoundTripsForBothFamilies) {
  EXPECT_EQ(Call("GET", "/api/smtp/blocked").body, R"({"success":true,"cidrs":null})");

  auto r =
      Call("POST", "/api/smtp/block",
           R"({"cidrs":["2001:db8::/32","192.0.2.0/24","198.51.100.7/32","2001:db9::1/128"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(elements("smtp_blocked_v4"),
            (std::vector<std::string>{"192.0.2.0/24", "198.51.100.7"}));
  EXPECT_EQ(elements("smtp_blocked_v6"),
            (std::vector<std::string>{"2001:db8::/32", "2001:db9::1"}));

  r = Call("GET", "/api/smtp/blocked");
  EXPECT_EQ(
      r.body,
      R"({"success":true,"cidrs":["192.0.2.0/24","198.51.100.7/32","2001:db8::/32","2001:db9::1/128"]})");

  r = Call("DELETE", "/api/smtp/block", R"({"cidrs":["192.0.2.0/24","2001:db8::/32"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Call("GET", "/api/smtp/blocked").body,
            R"({"success":true,"cidrs":["198.51.100.7/32","2001:db9::1/128"]})");

  // A sync with an empty list empties both sets.
  r = Call("PUT", "/api/smtp/blocked", R"({"cidrs":[]})");
  EXPECT_EQ(
      r.body,
      R"({"success":true,"ipv4_count":0,"ipv6_count":0,"message":"SMTP blocked set synced"})");
  EXPECT_TRUE(elements("smtp_blocked_v4").empty());
  EXPECT_TRUE(elements("smtp_blocked_v6").empty());
}

TEST_F(RealNft, DuplicatesInOneRequest) {
  auto r = Call("POST", "/api/smtp/block", R"({"cidrs":["192.0.2.1/32","192.0.2.1/32"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(
      r.body,
      R"({"success":true,"blocked":["192.0.2.1/32","192.0.2.1/32"],"message":"SMTP blocked"})");
  EXPECT_EQ(elements("smtp_blocked_v4"), (std::vector<std::string>{"192.0.2.1"}));
  r = Call("PUT", "/api/smtp/blocked", R"({"cidrs":["192.0.2.1/32","192.0.2.1/32","::1/128"]})");
  EXPECT_EQ(
      r.body,
      R"({"success":true,"ipv4_count":2,"ipv6_count":1,"message":"SMTP blocked set synced"})");
}

// What nft quotes of a refused change is the command line the agent gave it: a set without the
// timeout flag is written to with one command, as it always was, and a set with the flag with
// the sequence that gives every kernel the same result. There, removing a network the set does
// not hold is no error.
TEST_F(RealNft, EachSetIsWrittenToAsItsFlagsRequire) {
  const std::string add = "add element bridge vyn_firewall smtp_blocked_v4 { 10.1.0.0/16 }";
  const std::string remove =
      "delete element bridge vyn_firewall smtp_blocked_v4 { 203.0.113.0/24 }";
  struct Row {
    std::string name;
    bool timeoutFlag;
    std::string method, cidr;
    int status;
    std::string commandLine;  // what nft quotes of a refused change
  } rows[] = {
      {"flag: an overlap is refused in the first command", true, "POST", "10.1.0.0/16", 500,
       add + " ; delete element bridge vyn_firewall smtp_blocked_v4 { 10.1.0.0/16 } ; " + add},
      {"flag: an absent network is removed", true, "DELETE", "203.0.113.0/24", 200, ""},
      {"no flag: one add", false, "POST", "10.1.0.0/16", 500, add},
      {"no flag: one delete, which fails on an absent network", false, "DELETE", "203.0.113.0/24",
       500, remove},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (!row.timeoutFlag) {
      std::string out;
      ASSERT_EQ(RunCommand({"nft", "-f", "-"}, &out, kSetsWithoutTimeoutFlag), 0) << out;
    }
    // A controller lists the sets; so the agent sees their flags after they were loaded again.
    ASSERT_EQ(Call("GET", "/api/smtp/blocked").status, 200);
    ASSERT_EQ(Call("POST", "/api/smtp/block", R"({"cidrs":["10.0.0.0/8"]})").status, 200);
    const std::string verb = row.method == "POST" ? "add" : "remove";
    size_t mark = agent_->Stderr().size();
    auto r = Call(row.method, "/api/smtp/block", R"({"cidrs":[")" + row.cidr + R"("]})");
    EXPECT_EQ(r.status, row.status) << r.body;
    if (row.status == 500) {
      EXPECT_TRUE(r.body.starts_with(R"({"success":false,"error":"failed to )" + verb +
                                     R"( IPv4 elements: Error: )"))
          << r.body;
      EXPECT_NE(r.body.find(R"(\n)" + row.commandLine + R"(\n)"), std::string::npos) << r.body;
      EXPECT_TRUE(r.body.ends_with(R"( - exit status 1"})")) << r.body;
      const std::string logged = "ERROR smtp/" +
                                 std::string(row.method == "POST" ? "block" : "unblock") +
                                 ": failed to " + verb + " IPv4 elements: Error: ";
      EXPECT_TRUE(agent_->WaitForStderr(logged));
      EXPECT_NE(agent_->Stderr().substr(mark).find(logged), std::string::npos);
    }
    EXPECT_EQ(elements("smtp_blocked_v4"), std::vector<std::string>{"10.0.0.0/8"});
    LoadDeployedRuleset();
  }
}

// Adding a network the set holds gives it the new request's timeout, or makes it permanent,
// whatever the kernel would do with a plain add (before Linux 6.12 it kept the old timeout). A
// request that nft refuses changes no timeout. All rows share one wait: each network's first
// timeout of 2 s runs out before the row that expires last.
TEST_F(RealNft, AddingANetworkAgainGivesItTheNewTimeout) {
  enum Left { Gone, AnHour, ForGood };
  struct Row {
    std::string name;
    std::string network;
    std::string first, again;  // the bodies of the two requests
    int againStatus;
    Left left;
  } rows[] = {
      {"2 s, then an hour", "192.0.2.0/24", R"({"cidrs":["192.0.2.0/24"],"timeout":2})",
       R"({"cidrs":["192.0.2.0/24"],"timeout":3600})", 200, AnHour},
      {"permanent, then 2 s", "198.51.100.0/24", R"({"cidrs":["198.51.100.0/24"]})",
       R"({"cidrs":["198.51.100.0/24"],"timeout":2})", 200, Gone},
      {"2 s, then permanent", "2001:db8::/48", R"({"cidrs":["2001:db8::/48"],"timeout":2})",
       R"({"cidrs":["2001:db8::/48"]})", 200, ForGood},
      {"2 s, then an hour, given twice in one request", "203.0.113.0/24",
       R"({"cidrs":["203.0.113.0/24"],"timeout":2})",
       R"({"cidrs":["203.0.113.0/24","2001:db8:1::/48","203.0.113.0/24"],"timeout":3600})", 200,
       AnHour},
      {"2 s, then a request that nft refuses", "2001:db8:2::/48",
       R"({"cidrs":["2001:db8:2::/48"],"timeout":2})",
       R"({"cidrs":["2001:db8:2::/48","2001:db8:3::/48","2001:db8:3:1::/64"],"timeout":3600})", 500,
       Gone},
  };
  for (const Row& row : rows) {
    auto r = Call("POST", "/api/smtp/block", row.first);
    ASSERT_EQ(r.status, 200) << row.name << ": " << r.body;
  }
  for (const Row& row : rows) {
    auto r = Call("POST", "/api/smtp/block", row.again);
    EXPECT_EQ(r.status, row.againStatus) << row.name << ": " << r.body;
  }
  auto gone = [&](const std::map<std::string, std::optional<long>>& blocks) {
    return std::none_of(std::begin(rows), std::end(rows), [&](const Row& row) {
      return row.left == Gone && blocks.contains(row.network);
    });
  };
  ASSERT_TRUE(PollUntil([&] { return gone(Blocks()); }, std::chrono::seconds(10)));
  auto blocks = Blocks();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto it = blocks.find(row.network);
    if (row.left == Gone) {
      EXPECT_EQ(it, blocks.end());
      continue;
    }
    ASSERT_NE(it, blocks.end());
    if (row.left == ForGood) {
      EXPECT_EQ(it->second, std::nullopt);
    } else {
      ASSERT_TRUE(it->second);
      EXPECT_GT(*it->second, 3000);
    }
  }
  EXPECT_FALSE(blocks.contains("2001:db8:3::/48"));  // of the refused request
}

// A block whose timeout ran out a moment ago is removed like one that is still there: the
// caller cannot tell the two apart, nor the agent, which never knows when the kernel removes it.
TEST_F(RealNft, RemovingABlockThatHasJustExpiredSucceeds) {
  ASSERT_EQ(Call("POST", "/api/smtp/block", R"({"cidrs":["192.0.2.0/24"],"timeout":1})").status,
            200);
  ASSERT_EQ(
      Call("POST", "/api/smtp/block", R"({"cidrs":["198.51.100.0/24","2001:db8::/32"]})").status,
      200);
  ASSERT_TRUE(
      PollUntil([] { return !Blocks().contains("192.0.2.0/24"); }, std::chrono::seconds(10)));
  auto r =
      Call("DELETE", "/api/smtp/block",
           R"({"cidrs":["2001:db8::/32","192.0.2.0/24","198.51.100.0/24","198.51.100.0/24"]})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"success":true,"unblocked":["192.0.2.0/24","198.51.100.0/24","198.51.100.0/24",)"
            R"("2001:db8::/32"],"message":"SMTP unblocked"})");
  EXPECT_TRUE(Blocks().empty());
}

TEST_F(RealNft, RefusedSyncLeavesBothSetsAsTheyWere) {
  ASSERT_EQ(
      Call("PUT", "/api/smtp/blocked", R"({"cidrs":["192.0.2.0/24","2001:db8::/32"]})").status,
      200);
  auto before4 = elements("smtp_blocked_v4");
  auto before6 = elements("smtp_blocked_v6");
  // Valid by the agent's rules, refused by nft part way through the transaction.
  for (std::string bad : {"::ffff:192.0.2.0/120", "::ffff:192.0.2.0/0120"}) {
    auto r = Call("PUT", "/api/smtp/blocked",
                  R"({"cidrs":["198.51.100.0/24","2001:db8:5::/48",")" + bad + R"("]})");
    EXPECT_EQ(r.status, 500) << bad;
    EXPECT_TRUE(r.body.starts_with(R"({"success":false,"error":"failed to sync sets: )")) << r.body;
    EXPECT_EQ(elements("smtp_blocked_v4"), before4) << bad;
    EXPECT_EQ(elements("smtp_blocked_v6"), before6) << bad;
  }
  // Texts that try to smuggle nft syntax never reach nft.
  for (std::string bad :
       {R"(10.0.0.0/8 }; flush ruleset; add element bridge vyn_firewall smtp_blocked_v4 { 1.1.1.1)",
        "10.0.0.0/8\\nflush ruleset"}) {
    auto r = Call("PUT", "/api/smtp/blocked", R"({"cidrs":[")" + bad + R"("]})");
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(elements("smtp_blocked_v4"), before4);
  }
}

TEST_F(RealNft, LargeSyncThenList) {
  std::string body = R"({"cidrs":[)";
  const int n = 100000;
  for (int i = 0; i < n; ++i) {
    if (i) body += ',';
    body += '"' + std::to_string(10 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
            std::to_string(i % 256) + ".0/24\"";
  }
  body += "]}";
  std::string file = TempDir() + "/body.json";
  WriteFile(file, body);
  auto r = Curl({"-X", "PUT", "-H", "Authorization: Bearer " + kKey, "--data-binary", "@" + file,
                 Url("/api/smtp/blocked")});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(
      r.body,
      R"({"success":true,"ipv4_count":100000,"ipv6_count":0,"message":"SMTP blocked set synced"})");
  r = Call("GET", "/api/smtp/blocked");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(std::count(r.body.begin(), r.body.end(), ','),
            n - 1 + 1);  // n-1 between, 1 after success
  EXPECT_NE(r.body.find("\"10.0.0.0/24\""), std::string::npos);
}

// A conditional write cannot lose another controller's update: of two controllers holding the
// same ETag, the second is refused and told the current one; of many conditional writes at
// once, exactly one wins and the sets hold exactly its list.
TEST_F(RealNft, ConditionalWritesNeverLoseAnUpdate) {
  auto tagOf = [](const CurlResult& r) {
    std::size_t at = r.headers.find("ETag: ");
    return at == std::string::npos ? std::string()
                                   : r.headers.substr(at + 6, r.headers.find('\r', at) - at - 6);
  };
  auto put = [](const std::string& tag, const std::string& cidr) {
    return Curl({"-X", "PUT", "-H", "Authorization: Bearer " + kKey, "-H", "If-Match: " + tag,
                 "--data-binary", R"({"cidrs":[")" + cidr + R"("]})", Url("/api/smtp/blocked")});
  };
  std::string tag = tagOf(Call("GET", "/api/smtp/blocked"));
  ASSERT_EQ(tag.size(), 66u);
  CurlResult first = put(tag, "192.0.2.0/24");
  EXPECT_EQ(first.status, 200) << first.body;
  CurlResult second = put(tag, "198.51.100.0/24");
  EXPECT_EQ(second.status, 412) << second.body;
  EXPECT_EQ(second.body,
            R"({"success":false,"error":"Precondition failed: the blocked sets have changed )"
            R"(since the ETag given in If-Match"})");
  std::string current = tagOf(Call("GET", "/api/smtp/blocked"));
  EXPECT_EQ(tagOf(second), current);
  EXPECT_NE(current, tag);
  EXPECT_EQ(elements("smtp_blocked_v4"), std::vector<std::string>{"192.0.2.0/24"});

  std::vector<std::thread> controllers;
  std::vector<int> statuses(32);
  for (int i = 0; i < 32; ++i) {
    controllers.emplace_back(
        [&, i] { statuses[i] = put(current, "10." + std::to_string(i) + ".0.0/16").status; });
  }
  for (auto& t : controllers) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 412), 31);
  int winner = int(std::find(statuses.begin(), statuses.end(), 200) - statuses.begin());
  EXPECT_EQ(elements("smtp_blocked_v4"),
            std::vector<std::string>{"10." + std::to_string(winner) + ".0.0/16"});
}

// Blocks that expire: the kernel removes them when their time is up; they are listed with the
// time they have left beside the permanent ones; a set that cannot hold them is refused with
// 409 and left as it was.
TEST_F(RealNft, BlocksThatExpire) {
  const std::string blocked =
      R"({"success":true,"blocked":["192.0.2.0/24","2001:db8::/32"],"message":"SMTP blocked"})";
  CurlResult r =
      Call("POST", "/api/smtp/block", R"({"cidrs":["192.0.2.0/24","2001:db8::/32"],"timeout":2})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, blocked);
  EXPECT_EQ(Call("POST", "/api/smtp/block", R"({"cidrs":["198.51.100.0/24"]})").status, 200);

  r = Call("GET", "/api/smtp/blocked?detail=true");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.headers.find("ETag: \""), std::string::npos);
  EXPECT_NE(r.body.find(R"({"cidr":"198.51.100.0/24"})"), std::string::npos) << r.body;
  for (const std::string network : {"192.0.2.0/24", "2001:db8::/32"}) {
    const std::string entry = R"({"cidr":")" + network + R"(","expires_in":)";
    std::size_t at = r.body.find(entry);
    ASSERT_NE(at, std::string::npos) << r.body;
    const char left = r.body[at + entry.size()];
    EXPECT_TRUE(left == '1' || left == '2') << r.body;
  }
  EXPECT_EQ(Call("GET", "/api/smtp/blocked").body.size(),
            std::string(R"({"success":true,"cidrs":["198.51.100.0/24","192.0.2.0/24",)"
                        R"("2001:db8::/32"]})")
                .size());
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(Call("GET", "/api/smtp/blocked").body,
            R"({"success":true,"cidrs":["198.51.100.0/24"]})");

  // A replacement gives every network the same time.
  EXPECT_EQ(
      Call("PUT", "/api/smtp/blocked", R"({"cidrs":["203.0.113.0/24"],"timeout":600})").body,
      R"({"success":true,"ipv4_count":1,"ipv6_count":0,"message":"SMTP blocked set synced"})");
  r = Call("GET", "/api/smtp/blocked?detail=true");
  EXPECT_TRUE(
      r.body.starts_with(R"({"success":true,"entries":[{"cidr":"203.0.113.0/24","expires_in":)"))
      << r.body;

  // A value that is no whole number of seconds within a year changes nothing.
  for (const std::string timeout : {"0", "-1", "1.5", "31536001", "\"60\"", "1e3", "true"}) {
    r = Call("POST", "/api/smtp/block", R"({"cidrs":["10.0.0.0/8"],"timeout":)" + timeout + "}");
    EXPECT_EQ(r.status, 400) << timeout;
    EXPECT_EQ(r.body,
              R"({"success":false,"error":"Invalid request: timeout must be a whole number of )"
              R"(seconds from 1 to 31536000"})")
        << timeout;
  }
  EXPECT_EQ(Call("GET", "/api/smtp/blocked?detail=maybe").status, 400);

  // Sets declared without the timeout flag.
  std::string out;
  ASSERT_EQ(RunCommand({"nft", "-f", "-"}, &out,
                       kSetsWithoutTimeoutFlag +
                           "add element bridge vyn_firewall smtp_blocked_v4 { 198.51.100.0/24 }\n"),
            0)
      << out;
  auto lacks = [](const std::string& set) {
    return R"({"success":false,"error":"set )" + set +
           R"( lacks the timeout flag, so it cannot hold blocks that expire"})";
  };
  r = Call("POST", "/api/smtp/block", R"({"cidrs":["2001:db8::/32"],"timeout":60})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, lacks("smtp_blocked_v6"));
  r = Call("PUT", "/api/smtp/blocked", R"({"cidrs":["192.0.2.0/24"],"timeout":60})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, lacks("smtp_blocked_v4"));
  EXPECT_EQ(elements("smtp_blocked_v4"), std::vector<std::string>{"198.51.100.0/24"});
  EXPECT_EQ(elements("smtp_blocked_v6"), std::vector<std::string>{});
  // Permanent blocks still work there.
  EXPECT_EQ(Call("POST", "/api/smtp/block", R"({"cidrs":["2001:db8::/32"]})").status, 200);
}

// Readiness against what nft really prints. The answer is cached for a second, so each case
// waits that out first.
TEST_F(RealNft, ReadinessNamesWhatIsMissing) {
  struct Row {
    std::string name;
    std::vector<std::string> ruleset;  // nft commands after the sample ruleset is loaded
    int status;
    std::string body;
  } rows[] = {
      {"ready", {}, 200, R"({"ready":true})"},
      {"no table",
       {"flush ruleset"},
       503,
       R"({"ready":false,"error":"table bridge vyn_firewall is missing"})"},
      {"no set",
       {"flush ruleset", "add table bridge vyn_firewall",
        "add set bridge vyn_firewall smtp_blocked_v6 { type ipv6_addr; flags interval; }"},
       503,
       R"({"ready":false,"error":"set smtp_blocked_v4 is missing"})"},
      {"no interval flag",
       {"flush ruleset", "add table bridge vyn_firewall",
        "add set bridge vyn_firewall smtp_blocked_v4 { type ipv4_addr; }",
        "add set bridge vyn_firewall smtp_blocked_v6 { type ipv6_addr; flags interval; }"},
       503,
       R"({"ready":false,"error":"set smtp_blocked_v4 lacks the interval flag"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const std::string& command : row.ruleset) {
      std::string out;
      EXPECT_EQ(RunCommand({"nft", "-f", "-"}, &out, command + "\n"), 0) << out;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    auto r = Get("/api/ready");
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.body, row.body);
    LoadDeployedRuleset();
  }
  // A probe may carry no key, but a wrong one is refused.
  EXPECT_EQ(Get("/api/ready", {"-H", "Authorization: Bearer wrong"}).status, 401);
}

TEST(Readiness, WithoutNftTheAgentWarnsAtStartAndIsNotReady) {
  if (!setupFailure.empty()) GTEST_SKIP() << setupFailure;
  int port = FreePort();
  AgentProcess agent(
      {{"API_KEY", "k"}, {"API_PORT", std::to_string(port)}, {"PATH", "/nonexistent"}});
  ASSERT_TRUE(agent.WaitForStderr(
      R"(WARNING: the firewall is not ready: nft not found: exec: "nft": executable file not found in $PATH)"))
      << agent.Stderr();
  auto r = Curl({"http://127.0.0.1:" + std::to_string(port) + "/api/ready"});
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(
      r.body,
      R"({"ready":false,"error":"nft not found: exec: \"nft\": executable file not found in $PATH"})");
}

}  // namespace
}  // namespace vyn::testing

int main(int argc, char** argv) {
  vyn::testing::setupFailure = vyn::testing::EnterPrivateNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
