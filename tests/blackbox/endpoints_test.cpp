/*
 * Drives the agent's SMTP block endpoints with curl and checks both the HTTP answer and the nft
 * commands behind it. One agent serves the whole suite, started with a scripted nft first in its
 * PATH. The script and the tests talk through files in the script's directory: the script appends
 * its arguments to "runs", and a test plants "fail" or a set's JSON to steer what it answers.
 * SetUp clears those files, so each test, or each step that calls it again, sees only its own
 * runs.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "blackbox/agent_fixture.hpp"

namespace vyn::testing {
namespace {

// A stand-in nft: it records each run's arguments, lists what the test put in place, and fails
// with a diagnostic while a "fail" file exists.
constexpr const char* kFakeNft = R"(#!/bin/sh
# The agent's readiness check at start is no part of what the test looks at.
[ "$2" = "-t" ] && { echo '{"nftables": []}'; exit 0; }
dir=$(dirname "$0")
printf '%s\n' "$*" >> "$dir/runs"
env > "$dir/env"
if [ -f "$dir/fail" ]; then cat "$dir/fail" >&2; exit 1; fi
if [ "$1" = "-j" ]; then
  set_name=$6
  if [ -f "$dir/$set_name.json" ]; then cat "$dir/$set_name.json"; else echo '{"nftables": [{"metainfo": {}}, {"set": {"name": "'$set_name'"}}]}'; fi
fi
)";

class Endpoints : public AgentSuite {
 protected:
  // Static because the agent is started once with this directory in its PATH, while gtest makes a
  // new fixture object for each test.
  static inline std::string bin_;

  static void SetUpTestSuite() {
    bin_ = FakeNftDir(kFakeNft);
    StartAgent({{"PATH", bin_ + ":/usr/bin:/bin"}});
  }
  // Also called in the middle of a test to start a new step. It leaves the agent running and its
  // standard error growing, so log checks need a mark of their own.
  void SetUp() override {
    std::filesystem::remove(bin_ + "/runs");
    std::filesystem::remove(bin_ + "/fail");
    std::filesystem::remove(bin_ + "/smtp_blocked_v4.json");
    std::filesystem::remove(bin_ + "/smtp_blocked_v6.json");
  }
  // After SetUp the file does not exist until nft runs, so a test that expects no run compares
  // this with the empty string.
  static std::string Runs() { return ReadFile(bin_ + "/runs"); }

  // An empty body with withBody set still goes out as a request with data, unlike withBody false,
  // which leaves the option out. --data-binary keeps new lines as they are, which the "  \n" row
  // needs.
  static CurlResult Call(const std::string& method, const std::string& path,
                         const std::string& body, bool withBody = true) {
    std::vector<std::string> args = {"-X", method, "-H", "Authorization: Bearer " + kKey};
    if (withBody) {
      args.push_back("--data-binary");
      args.push_back(body);
    }
    args.push_back(Url(path));
    return Curl(args);
  }
};

// nft's environment shows in /proc of every run: the agent's settings, its key above all, stay
// out of it.
TEST_F(Endpoints, NftSeesNoneOfTheAgentsSettings) {
  ASSERT_EQ(Call("GET", "/api/smtp/blocked", "", false).status, 200);
  // The script overwrites this file on each run and leaves before writing it in the readiness
  // check, so it holds the environment of a run made to serve a request.
  std::string env = ReadFile(bin_ + "/env");
  // Shows that the environment was really recorded; on an empty file the two checks for absence
  // below would pass for nothing.
  EXPECT_NE(env.find("PATH="), std::string::npos) << env;
  EXPECT_EQ(env.find(kKey), std::string::npos) << env;
  EXPECT_EQ(env.find("API_"), std::string::npos) << env;
}

TEST_F(Endpoints, BindingErrorsAnswer400AndRunNothing) {
  struct Row {
    std::string method, path, body;
    std::string error;  // the whole "error" text, or its beginning when it ends in "..."
  };
  // Ends inside the quoted tag name, which each row completes: a missing or null list fails
  // "required", an empty one fails "min".
  const std::string req =
      "Key: 'BlockRequest.CIDRs' Error:Field validation for 'CIDRs' failed on the '";
  const Row rows[] = {
      {"POST", "/api/smtp/block", "", "Invalid request: EOF"},
      {"POST", "/api/smtp/block", "  \n", "Invalid request: EOF"},
      {"POST", "/api/smtp/block", "{}", "Invalid request: " + req + "required' tag"},
      {"POST", "/api/smtp/block", R"({"cidrs":null})", "Invalid request: " + req + "required' tag"},
      {"POST", "/api/smtp/block", R"({"cidrs":[]})", "Invalid request: " + req + "min' tag"},
      {"DELETE", "/api/smtp/block", R"({"cidrs":[]})",
       "Invalid request: Key: 'UnblockRequest.CIDRs' Error:Field validation for 'CIDRs' failed on "
       "the 'min' tag"},
      {"PUT", "/api/smtp/blocked", "{}",
       "Invalid request: Key: 'SyncRequest.CIDRs' Error:Field validation for 'CIDRs' failed on "
       "the 'required' tag"},
      {"POST", "/api/smtp/block", R"({"cidrs":["10.0.0.0/8"],})",
       "Invalid request: invalid character '}' looking for beginning of object key string"},
      {"POST", "/api/smtp/block", R"({"cidrs":["10.0.)", "Invalid request: unexpected EOF"},
      {"POST", "/api/smtp/block", R"({"cidrs":"10.0.0.0/8"})",
       "Invalid request: json: cannot unmarshal string ..."},
      {"POST", "/api/smtp/block", "10.0.0.0/8",
       "Invalid request: json: cannot unmarshal number ..."},
      {"POST", "/api/smtp/block", R"({"cidrs":["bogus"]})", "invalid CIDR: bogus"},
      {"POST", "/api/smtp/block", R"({"cidrs":["10.0.0.0/8",""]})", "invalid CIDR: "},
      {"POST", "/api/smtp/block", R"({"cidrs":["10.0.0.0/8 }"]})", "invalid CIDR: 10.0.0.0/8 }"},
      {"POST", "/api/smtp/block", R"({"cidrs":["10.0.0.0/8; flush ruleset"]})",
       "invalid CIDR: 10.0.0.0/8; flush ruleset"},
      {"PUT", "/api/smtp/blocked", R"({"cidrs":["10.0.0.0/8\n"]})", "invalid CIDR: 10.0.0.0/8\\n"},
      {"DELETE", "/api/smtp/block", R"({"cidrs":["<a&b>"]})",
       "invalid CIDR: \\u003ca\\u0026b\\u003e"},
  };
  // The agent is shared by the suite, so only what it logs from here on belongs to these rows.
  size_t errMark = agent_->Stderr().size();
  for (const auto& row : rows) {
    auto r = Call(row.method, row.path, row.body);
    EXPECT_EQ(r.status, 400) << row.body;
    std::string prefix = R"({"success":false,"error":")";
    if (row.error.ends_with("...")) {
      EXPECT_TRUE(r.body.starts_with(prefix + row.error.substr(0, row.error.size() - 3))) << r.body;
    } else {
      EXPECT_EQ(r.body, prefix + row.error + "\"}") << row.body;
    }
  }
  EXPECT_EQ(Runs(), "");
  // Nothing is logged but each refusal's one audit line.
  const std::string err = agent_->Stderr().substr(errMark);
  std::size_t lines = 0;
  for (std::size_t at = 0, end; (end = err.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = err.substr(at, end - at);
    EXPECT_NE(line.find(" audit time="), std::string::npos) << line;
    EXPECT_NE(line.find(" result=refused status=400 error="), std::string::npos) << line;
    ++lines;
  }
  EXPECT_EQ(lines, std::size(rows));
}

TEST_F(Endpoints, SuccessfulAnswersAndTheRunsBehindThem) {
  // The key in capitals is accepted, the unknown "x" and the text after the object are ignored,
  // and the IPv6 network sent first is answered after the IPv4 one.
  auto r =
      Call("POST", "/api/smtp/block", R"({"CIDRS":["2001:db8::/32","10.0.0.0/8"],"x":1} trailing)");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(
      r.body,
      R"({"success":true,"blocked":["10.0.0.0/8","2001:db8::/32"],"message":"SMTP blocked"})");
  // One run for each address family, IPv4 first.
  EXPECT_EQ(Runs(),
            "add element bridge vyn_firewall smtp_blocked_v4 { 10.0.0.0/8 }\n"
            "add element bridge vyn_firewall smtp_blocked_v6 { 2001:db8::/32 }\n");

  SetUp();
  r = Call("DELETE", "/api/smtp/block", R"({"cidrs":["192.0.2.1/32","192.0.2.1/32"]})");
  // Duplicates are kept both in the answer and in the nft command, and with no IPv6 network given
  // there is no run for that set.
  EXPECT_EQ(
      r.body,
      R"({"success":true,"unblocked":["192.0.2.1/32","192.0.2.1/32"],"message":"SMTP unblocked"})");
  EXPECT_EQ(Runs(),
            "delete element bridge vyn_firewall smtp_blocked_v4 { 192.0.2.1/32, 192.0.2.1/32 }\n");

  SetUp();
  r = Call("PUT", "/api/smtp/blocked", R"({"cidrs":[]})");
  EXPECT_EQ(
      r.body,
      R"({"success":true,"ipv4_count":0,"ipv6_count":0,"message":"SMTP blocked set synced"})");
  // An empty list is a valid sync, unlike an empty block or unblock: it still flushes the set.
  EXPECT_NE(Runs().find("flush set bridge vyn_firewall smtp_blocked_v4"), std::string::npos);

  SetUp();
  r = Call("GET", "/api/smtp/blocked", "", false);
  // Without a planted file the script lists a set that has no "elem", which is answered as null,
  // not as an empty array.
  EXPECT_EQ(r.body, R"({"success":true,"cidrs":null})");
  EXPECT_NE(r.headers.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos);

  // Covers both forms of an element: a prefix object becomes addr/len, a bare address gets /128.
  // The IPv4 set stays empty, so only these two are listed.
  WriteFile(
      bin_ + "/smtp_blocked_v6.json",
      R"({"nftables":[{"metainfo":{}},{"set":{"elem":[{"prefix":{"addr":"2001:db8::","len":32}},"2001:db8::1"]}}]})");
  r = Call("GET", "/api/smtp/blocked", "", false);
  EXPECT_EQ(r.body, R"({"success":true,"cidrs":["2001:db8::/32","2001:db8::1/128"]})");
}

TEST_F(Endpoints, NftFailureIs500WithItsDiagnosticAndALogLine) {
  // The new lines at the end must not reach the answer or the log, where the exit status follows
  // the text on the same line.
  WriteFile(bin_ + "/fail", "Error: Could not process rule: No such file or directory\n\n");
  size_t errMark = agent_->Stderr().size();
  auto r = Call("POST", "/api/smtp/block", R"({"cidrs":["10.0.0.0/8"]})");
  EXPECT_EQ(r.status, 500);
  std::string message =
      "failed to add IPv4 elements: Error: Could not process rule: No such file or directory - "
      "exit status 1";
  EXPECT_EQ(r.body, R"({"success":false,"error":")" + message + "\"}");
  // Waits for the line, since the answer may reach curl before the log is read.
  ASSERT_TRUE(agent_->WaitForStderr("ERROR smtp/block: " + message + "\n"));
  EXPECT_EQ(agent_->Stderr().substr(errMark).find("ERROR"), 20u);  // one line, after the time

  // The "fail" file is still in place, so listing and syncing fail as well, each with its own
  // prefix before nft's text.
  r = Call("GET", "/api/smtp/blocked", "", false);
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.find("failed to list smtp_blocked_v4: Error: Could not process rule") !=
              std::string::npos)
      << r.body;

  r = Call("PUT", "/api/smtp/blocked", R"({"cidrs":["10.0.0.0/8"]})");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.find(R"("error":"failed to sync sets: Error: )") != std::string::npos)
      << r.body;
}

TEST_F(Endpoints, WrongMethodMatchesNoRouteAndNeedsNoKey) {
  // Calls Curl directly, because Call would add the Authorization header. The path exists for POST
  // and DELETE, yet GET gets a plain 404, not a refusal for the missing key.
  auto r = Curl({"-X", "GET", Url("/api/smtp/block")});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found");
}

}  // namespace
}  // namespace vyn::testing
