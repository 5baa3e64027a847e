// Who changed the sets and why: reasons kept with the blocks, an audit line per change, and a
// replacement tried without being made. main() moves this process into a network namespace of
// its own, so the real nft and the agent are the test's alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "blackbox/nft.hpp"
#include "support/agent_process.hpp"
#include "support/private_network.hpp"

namespace vyn::testing {
namespace {

// Written once by main before the tests run. Empty means the private network is ready; otherwise
// it holds the reason every test here is skipped for.
std::string setupFailure;
// Both keys are whole phrases that nothing else would print by chance, because the audit test
// searches the agent's entire output for them.
const std::string kWriteKey = "ops key, never to be logged";
const std::string kReadKey = "viewer key, never to be logged";

class WhoAndWhy : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test touches nft outside the
    // private network.
    if (!setupFailure.empty()) GTEST_SKIP() << setupFailure;
    // The sets live in the kernel and outlast any agent, so blocks made by one test would
    // otherwise still be there in the next.
    LoadDeployedRuleset();
    dir_ = TempDir();
    std::string keys;
    for (auto [name, scope, key] :
         {std::tuple{"ops", "write", kWriteKey}, std::tuple{"viewer", "read", kReadKey}}) {
      std::string line;
      // The agent binary makes the line for the keys file itself, so the test needs no knowledge
      // of its format. The key is passed apart from the argument list.
      EXPECT_EQ(RunCommand({VYN_AGENT_BIN, "--hash-key", name, scope}, &line, key + "\n"), 0);
      keys += line;
    }
    WriteFile(dir_ + "/keys", keys);
    ASSERT_EQ(::chmod((dir_ + "/keys").c_str(), 0600), 0);
    Start();
  }

  // Also called in mid-test to restart the agent with the same keys file. The old agent is
  // destroyed first; otherwise it would still be alive while the new one is constructed. The port
  // changes each time, and Call picks it up from port_.
  void Start() {
    agent_.reset();
    port_ = FreePort();
    agent_ = std::make_unique<AgentProcess>(Env{{"API_KEYS_FILE", dir_ + "/keys"},
                                                {"API_PORT", std::to_string(port_)},
                                                {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}});
    ASSERT_TRUE(agent_->WaitForStderr("starting on")) << agent_->Stderr();
    // The line on stderr only announces the start; requests may follow once the health path has
    // answered 200.
    ASSERT_TRUE(PollUntil([&] { return Call("GET", "/api/health").status == 200; }));
  }

  // Sends one request, with the write key unless told otherwise. The body goes through a file
  // because 100,000 networks would not fit in a command argument, and --data-binary keeps its
  // bytes unchanged. Each call with a body overwrites the same file, so calls must not overlap.
  CurlResult Call(const std::string& method, const std::string& path, const std::string& body = "",
                  std::vector<std::string> extra = {}, const std::string& key = kWriteKey) const {
    std::vector<std::string> args = {"-X", method, "-H", "Authorization: Bearer " + key};
    if (!body.empty()) {
      WriteFile(dir_ + "/body.json", body);
      args.insert(args.end(), {"--data-binary", "@" + dir_ + "/body.json"});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("http://127.0.0.1:" + std::to_string(port_) + path);
    return Curl(args);
  }

  // The audit lines the agent has written so far.
  std::vector<std::string> AuditLines() const {
    std::vector<std::string> out;
    const std::string err = agent_->Stderr();
    // Each entry runs from its mark to the end of the line. If the last line has no newline yet,
    // the computed length exceeds what is left and substr stops at the end of the text.
    for (std::size_t at = err.find("audit time="); at != std::string::npos;
         at = err.find("audit time=", at + 1)) {
      out.push_back(err.substr(at, err.find('\n', at) - at));
    }
    return out;
  }

  // The quotes stay in the result, since If-Match needs them. Without such a header the result is
  // empty, which callers must check before comparing tags.
  static std::string ETag(const CurlResult& r) {
    std::smatch m;
    std::regex re("[Ee][Tt]ag: *(\"[^\"]*\")");
    return std::regex_search(r.headers, m, re) ? m[1].str() : "";
  }

  std::string dir_;
  int port_ = 0;
  std::unique_ptr<AgentProcess> agent_;
};

TEST_F(WhoAndWhy, ReasonsStayWithTheBlocksAcrossAgentRestarts) {
  // The reason holds spaces, a # and a non-ASCII letter, so it shows that such text comes back
  // from the kernel unchanged, for an IPv4 and an IPv6 network alike.
  ASSERT_EQ(
      Call("POST", "/api/smtp/block",
           R"({"cidrs":["192.0.2.0/24","2001:db8::/48"],"timeout":600,"reason":"spam run #42 é"})")
          .status,
      200);
  ASSERT_EQ(Call("POST", "/api/smtp/block", R"({"cidrs":["198.51.100.0/24"],"reason":"x"})").status,
            200);
  // Blocked again with another reason: the reason follows the latest request.
  ASSERT_EQ(Call("POST", "/api/smtp/block", R"({"cidrs":["198.51.100.0/24"],"reason":"y"})").status,
            200);
  ASSERT_EQ(Call("POST", "/api/smtp/block", R"({"cidrs":["203.0.113.0/24"]})").status, 200);

  Start();  // a new agent: the kernel kept the reasons, not the agent
  const std::string detail = Call("GET", "/api/smtp/blocked?detail=true").body;
  // The seconds left keep changing, so the check stops before their value and the reason is looked
  // for separately.
  EXPECT_NE(detail.find(R"({"cidr":"192.0.2.0/24","expires_in":)"), std::string::npos) << detail;
  EXPECT_NE(detail.find(R"("reason":"spam run #42 é"})"), std::string::npos) << detail;
  // Matching up to the closing brace also proves absence: a block without a timeout has no
  // expires_in, and the next one, made without a reason, has no reason field either.
  EXPECT_NE(detail.find(R"({"cidr":"198.51.100.0/24","reason":"y"})"), std::string::npos) << detail;
  EXPECT_NE(detail.find(R"({"cidr":"203.0.113.0/24"})"), std::string::npos) << detail;
  EXPECT_NE(detail.find(R"("cidr":"2001:db8::/48")"), std::string::npos) << detail;
  const std::string plain = Call("GET", "/api/smtp/blocked").body;
  EXPECT_EQ(plain.find("reason"), std::string::npos) << plain;

  // A replacement gives every network its reason.
  ASSERT_EQ(
      Call("PUT", "/api/smtp/blocked", R"({"cidrs":["10.0.0.0/8"],"reason":"list v7"})").status,
      200);
  EXPECT_NE(Call("GET", "/api/smtp/blocked?detail=true")
                .body.find(R"({"cidr":"10.0.0.0/8","reason":"list v7"})"),
            std::string::npos);
}

TEST_F(WhoAndWhy, AReasonNftCouldNotTakeAsWrittenIsRefused) {
  const std::string message =
      R"({"success":false,"error":"Invalid request: reason must be text of at most 128 bytes, )"
      R"(without control characters or double quotes"})";
  // One case for each way to fail: one byte over the limit, two control characters that appear
  // only once the JSON escapes are decoded, a double quote that would end a quoted string in an
  // nft script, and a number instead of text.
  const std::string bodies[] = {
      R"({"cidrs":["192.0.2.0/24"],"reason":")" + std::string(129, 'a') + "\"}",
      R"({"cidrs":["192.0.2.0/24"],"reason":"a\u0001b"})",
      R"({"cidrs":["192.0.2.0/24"],"reason":"a\nb"})",
      R"({"cidrs":["192.0.2.0/24"],"reason":"x\" }; flush ruleset; add element a b c { \""})",
      R"({"cidrs":["192.0.2.0/24"],"reason":5})",
  };
  for (const std::string& body : bodies) {
    for (const char* method : {"POST", "PUT"}) {
      const std::string path =
          method == std::string("POST") ? "/api/smtp/block" : "/api/smtp/blocked";
      CurlResult r = Call(method, path, body);
      EXPECT_EQ(r.status, 400) << method << " " << body;
      EXPECT_EQ(r.body, message) << method << " " << body;
    }
  }
  // A refusal must come before anything reaches the kernel, whichever method was used.
  EXPECT_EQ(nft({"list", "ruleset"}).find("192.0.2.0"), std::string::npos);
  // Exactly 128 bytes is still accepted, which fixes the limit from both sides.
  ASSERT_EQ(Call("POST", "/api/smtp/block",
                 R"({"cidrs":["192.0.2.0/24"],"reason":")" + std::string(128, 'a') + "\"}")
                .status,
            200);
}

TEST_F(WhoAndWhy, EveryChangeLeavesOneAuditLineAndNoKey) {
  struct Step {
    std::string method, path, body;
    int status;
    std::string says;  // what its audit line holds, after the key and peer
  };
  const std::vector<Step> steps = {
      {"POST", "/api/smtp/block", R"({"cidrs":["192.0.2.0/24","2001:db8::/48"],"reason":"spam"})",
       200,
       R"(op=block networks=2 first="192.0.2.0/24 2001:db8::/48" added=2 reason=spam result=ok status=200)"},
      {"POST", "/api/smtp/block", R"({"cidrs":["not a network"]})", 400,
       R"(op=block networks=1 first="not a network" result=refused status=400 error="invalid CIDR: not a network")"},
      {"DELETE", "/api/smtp/block", R"({"cidrs":["192.0.2.0/24"]})", 200,
       "op=unblock networks=1 first=192.0.2.0/24 removed=1 result=ok status=200"},
      {"PUT", "/api/smtp/blocked?dry_run=true", R"({"cidrs":["198.51.100.0/24","2001:db8::/48"]})",
       200,
       "op=replace_dry_run networks=2 first=\"198.51.100.0/24 2001:db8::/48\" added=1 removed=0 "
       "kept=1 result=ok status=200"},
      {"PUT", "/api/smtp/blocked", R"({"cidrs":["10.0.0.0/8","10.1.0.0/16"]})", 500,
       "op=replace networks=2 first=\"10.0.0.0/8 10.1.0.0/16\" result=failed status=500 "
       "error=\"failed to sync sets: "},
      {"PUT", "/api/smtp/blocked", R"({"cidrs":["10.0.0.0/8"]})", 200,
       "op=replace networks=1 first=10.0.0.0/8 result=ok status=200"},
  };
  std::size_t seen = AuditLines().size();
  ASSERT_EQ(seen, 0u);
  for (const Step& step : steps) {
    EXPECT_EQ(Call(step.method, step.path, step.body).status, step.status) << step.body;
    // Reads leave none.
    EXPECT_EQ(Call("GET", "/api/smtp/blocked", "", {}, kReadKey).status, 200);
    // The answer can arrive before the audit line has been collected from stderr, so the test
    // waits for growth and then insists on exactly one new line.
    ASSERT_TRUE(PollUntil([&] { return AuditLines().size() > seen; })) << step.body;
    std::vector<std::string> lines = AuditLines();
    ASSERT_EQ(lines.size(), seen + 1) << step.body;
    const std::string& line = lines.back();
    EXPECT_NE(line.find(" key=ops peer=127.0.0.1 " + step.says), std::string::npos)
        << line << "\nwanted: " << step.says;
    seen = lines.size();
  }
  // A change a read key may not make is refused before it is read: the access log has it.
  EXPECT_EQ(Call("POST", "/api/smtp/block", R"({"cidrs":["192.0.2.0/24"]})", {}, kReadKey).status,
            403);
  EXPECT_EQ(AuditLines().size(), seen);
  const std::string all = agent_->Stderr() + agent_->Stdout();
  EXPECT_EQ(all.find(kWriteKey), std::string::npos);
  EXPECT_EQ(all.find(kReadKey), std::string::npos);
}

TEST_F(WhoAndWhy, ADryRunCountsExactlyAndChangesNothing) {
  // 100,000 networks in the sets; the list asked for drops 30,000 of them and brings 30,000 new.
  auto network = [](int i) {
    return "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
           std::to_string(i % 256) + "/32";
  };
  auto body = [&](int from, int to) {
    std::string out = R"({"cidrs":[)";
    for (int i = from; i < to; ++i) out += (i > from ? ",\"" : "\"") + network(i) + "\"";
    return out + "]}";
  };
  ASSERT_EQ(Call("PUT", "/api/smtp/blocked", body(0, 100000)).status, 200);
  CurlResult before = Call("GET", "/api/smtp/blocked");
  const std::string tag = ETag(before);
  ASSERT_FALSE(tag.empty()) << before.headers;

  // The sets hold 0 to 99999 and the list asks for 30000 to 129999, so the 70,000 numbers in both
  // are kept.
  CurlResult plan = Call("PUT", "/api/smtp/blocked?dry_run=true", body(30000, 130000),
                         {"-H", "If-Match: " + tag});
  EXPECT_EQ(plan.status, 200);
  EXPECT_EQ(plan.body,
            R"({"success":true,"dry_run":true,"added":30000,"removed":30000,"kept":70000,)"
            R"("etag_matches":true})");
  // These counts also show that the first dry run was not applied: had it been, numbers 0 to 9
  // would be missing and count as added. A stale tag is only reported here and does not stop the
  // plan.
  plan = Call("PUT", "/api/smtp/blocked?dry_run=true", body(0, 10), {"-H", "If-Match: \"stale\""});
  EXPECT_EQ(plan.body, R"({"success":true,"dry_run":true,"added":0,"removed":99990,"kept":10,)"
                       R"("etag_matches":false})");

  // A conflicting interval answers as the replacement itself would, and changes nothing.
  const std::string conflicting = R"({"cidrs":["172.16.0.0/12","172.16.1.0/24"]})";
  CurlResult dry = Call("PUT", "/api/smtp/blocked?dry_run=true", conflicting);
  EXPECT_EQ(dry.status, 500);
  EXPECT_NE(dry.body.find("failed to sync sets: "), std::string::npos) << dry.body;
  // The tag stands for the contents of the sets, so an equal tag after the dry run, and again
  // after the real attempt, shows that a failed replacement leaves nothing half done.
  EXPECT_EQ(ETag(Call("GET", "/api/smtp/blocked")), tag);
  CurlResult real = Call("PUT", "/api/smtp/blocked", conflicting);
  EXPECT_EQ(real.status, dry.status);
  EXPECT_EQ(real.body, dry.body);
  EXPECT_EQ(ETag(Call("GET", "/api/smtp/blocked")), tag);
  // And refused input as the replacement would.
  EXPECT_EQ(Call("PUT", "/api/smtp/blocked?dry_run=true", R"({"cidrs":["x"]})").body,
            R"({"success":false,"error":"invalid CIDR: x"})");
  EXPECT_EQ(Call("PUT", "/api/smtp/blocked?dry_run=maybe", R"({"cidrs":[]})").status, 400);

  // The counters belong to this test's own agent. The two plans give ok 2 and the conflict gives
  // failed 1; the real replacements are not counted, and of the two rejected inputs only one is.
  const std::string metrics = Call("GET", "/api/metrics").body;
  EXPECT_NE(metrics.find(R"(vyn_dry_runs_total{result="ok"} 2)"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find(R"(vyn_dry_runs_total{result="failed"} 1)"), std::string::npos);
  EXPECT_NE(metrics.find(R"(vyn_dry_runs_total{result="refused"} 1)"), std::string::npos);
}

}  // namespace
}  // namespace vyn::testing

int main(int argc, char** argv) {
  // This has to come before any test starts an agent or runs nft, because child processes inherit
  // the network namespace. A failure is kept for SetUp to report as a skip instead of ending the
  // program.
  vyn::testing::setupFailure = vyn::testing::EnterPrivateNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
