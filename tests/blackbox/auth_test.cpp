#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "blackbox/agent_fixture.hpp"

namespace vyn::testing {
namespace {

constexpr const char* kFormat =
    R"({"error":"Invalid authorization header format. Use: Bearer \u003ctoken\u003e","success":false})";
constexpr const char* kRequired = R"({"error":"Authorization header required","success":false})";
constexpr const char* kInvalid = R"({"error":"Invalid API key","success":false})";
constexpr const char* kHealthOK =
    R"({"agent":"vyn-firewall-agent","status":"ok","version":"0.1.1"})";
constexpr const char* kHealthBad = R"({"error":"Invalid API key","status":"error"})";

// The protected routes run a stand-in nft that lists empty sets, so a request that passes the
// key check gets 200 without touching any firewall.
class Auth : public AgentSuite {
 protected:
  // Hides the base class's SetUpTestSuite, so the suite's agent starts once, with this PATH.
  // StartAgent adds the key and port with emplace, which leaves entries given here as they are.
  static void SetUpTestSuite() {
    std::string bin = FakeNftDir("#!/bin/sh\necho '{\"nftables\": [{\"metainfo\": {}}]}'\n");
    StartAgent({{"PATH", bin + ":/usr/sbin:/usr/bin:/bin"}});
  }
};

TEST_F(Auth, MiddlewareAndHealthAnswers) {
  struct Row {
    std::vector<std::string> header;  // curl -H arguments
    int status;
    std::string body;
    int healthStatus;
    std::string healthBody;
  };
  const std::string key = kKey;
  // Health needs no key, yet a wrong one sent along gets 401. The scheme matches in any case and
  // ends at one space; all that follows is the key. So a second space becomes part of the key and
  // gives kInvalid, while a tab leaves no valid scheme and gives kFormat. Because the key itself
  // holds a space, "Bearer s3cret" also shows that the key is not cut at a blank.
  const Row rows[] = {
      {{}, 401, kRequired, 200, kHealthOK},
      {{"-H", "Authorization;"}, 401, kRequired, 200, kHealthOK},
      {{"-H", "Authorization: Bearer"}, 401, kFormat, 401, kHealthBad},
      {{"-H", "Authorization: Bearer " + key}, 200, "", 200, kHealthOK},
      {{"-H", "Authorization: bearer " + key}, 200, "", 200, kHealthOK},
      {{"-H", "Authorization: BEARER " + key}, 200, "", 200, kHealthOK},
      {{"-H", "Authorization: Bearer  " + key}, 401, kInvalid, 401, kHealthBad},
      {{"-H", "Authorization: Bearer\t" + key}, 401, kFormat, 401, kHealthBad},
      {{"-H", "Authorization: Basic dXNlcjpwYXNz"}, 401, kFormat, 401, kHealthBad},
      {{"-H", "Authorization: Bearer S3CRET KEY"}, 401, kInvalid, 401, kHealthBad},
      {{"-H", "Authorization: Bearer s3cret"}, 401, kInvalid, 401, kHealthBad},
      {{"-H", "Authorization: Token " + key}, 401, kFormat, 401, kHealthBad},
  };
  for (const auto& row : rows) {
    // Element 0 is curl's "-H", so element 1 is the header text that names the failing row.
    std::string label = row.header.empty() ? "(none)" : row.header[1];
    auto r = Get("/api/smtp/blocked", row.header);
    EXPECT_EQ(r.status, row.status) << label;
    // An empty body in a row means that the body is not compared, as for the rows that pass.
    if (!row.body.empty()) {
      EXPECT_EQ(r.body, row.body) << label;
    }
    if (row.status == 401) {
      EXPECT_NE(r.headers.find("Content-Type: application/json; charset=utf-8\r\n"),
                std::string::npos);
    }
    auto h = Get("/api/health", row.header);
    EXPECT_EQ(h.status, row.healthStatus) << label;
    EXPECT_EQ(h.body, row.healthBody) << label;
  }
}

TEST_F(Auth, OnlyTheFirstAuthorizationFieldCounts) {
  // Writes the request by hand to fix the order of the two fields. Both orders are needed: the
  // good key first must pass and the good key second must fail, which rules out taking the last
  // field or any that matches.
  auto send = [](const std::string& first, const std::string& second) {
    return RawExchange(port_,
                       "GET /api/smtp/blocked HTTP/1.1\r\nHost: x\r\nAuthorization: " + first +
                           "\r\nAuthorization: " + second + "\r\nConnection: close\r\n\r\n");
  };
  EXPECT_TRUE(send("Bearer " + kKey, "Bearer wrong").starts_with("HTTP/1.1 200 "));
  std::string rejected = send("Bearer wrong", "Bearer " + kKey);
  EXPECT_TRUE(rejected.starts_with("HTTP/1.1 401 ")) << rejected;
  EXPECT_TRUE(rejected.ends_with(kInvalid)) << rejected;
}

TEST_F(Auth, TrailingBlankAfterSchemeArrivesAsBareScheme) {
  // HTTP drops blanks at the end of a field value, so "Bearer " reaches the key check as "Bearer"
  // and gets the format answer, not the one for an invalid key.
  std::string answer = RawExchange(port_,
                                   "GET /api/smtp/blocked HTTP/1.1\r\nHost: x\r\nAuthorization: "
                                   "Bearer \r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(answer.ends_with(kFormat)) << answer;
}

// Named keys from API_KEYS_FILE, each with a scope; each test its own agent, as it may reload.
class NamedKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir();
    keys_ = dir_ + "/keys";
    bin_ = FakeNftDir("#!/bin/sh\necho '{\"nftables\": [{\"metainfo\": {}}]}'\n");
  }
  // The keys file line for a key, as an operator makes it: the key on standard input.
  static std::string Line(const std::string& name, const std::string& scope,
                          const std::string& key) {
    std::string out;
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_EQ(RunCommand({VYN_AGENT_BIN, "--hash-key", name, scope}, &out, key + "\n"), 0) << out;
    EXPECT_EQ(out.find(key), std::string::npos) << "the key itself is printed";
    return out;
  }
  // Writes beside the target, sets the mode, then renames over it. The rename is atomic, so an
  // agent that is reloading reads either the old file or the new one, never half of one. Mode 0600
  // matters too, as a file that its group may write is refused.
  void WriteKeys(const std::string& text) {
    WriteFile(keys_ + ".new", text);
    ASSERT_EQ(::chmod((keys_ + ".new").c_str(), 0600), 0);
    ASSERT_EQ(::rename((keys_ + ".new").c_str(), keys_.c_str()), 0);
  }
  void Start(Env env) {
    port_ = FreePort();
    env.emplace("API_PORT", std::to_string(port_));
    env.emplace("PATH", bin_ + ":/usr/sbin:/usr/bin:/bin");
    agent_ = std::make_unique<AgentProcess>(env);
    ASSERT_TRUE(agent_->WaitForStderr("starting on")) << agent_->Stderr();
  }
  CurlResult Call(const std::string& method, const std::string& path, const std::string& key,
                  const std::string& body = "") const {
    std::vector<std::string> args = {"-X", method, "-H", "Authorization: Bearer " + key};
    if (!body.empty()) args.insert(args.end(), {"--data-binary", body});
    args.push_back("http://127.0.0.1:" + std::to_string(port_) + path);
    return Curl(args);
  }

  std::string dir_, keys_, bin_;
  int port_ = 0;
  std::unique_ptr<AgentProcess> agent_;
};

TEST_F(NamedKeys, AReadKeyReadsAndAWriteKeyWrites) {
  // Three keys are in force at once: two from the file, after a comment line, and API_KEY, which
  // the metrics below report as "default" with write scope.
  WriteKeys("# dashboards\n" + Line("grafana", "read", "r-key") + Line("ctl", "write", "w-key"));
  Start({{"API_KEYS_FILE", keys_}, {"API_KEY", "the default"}});
  const std::string block = R"({"cidrs":["192.0.2.0/24"]})";
  const std::string readOnly = R"({"error":"This API key may only read","success":false})";
  struct Row {
    std::string method, path, body;
  };
  const Row writes[] = {{"POST", "/api/smtp/block", block},
                        {"DELETE", "/api/smtp/block", block},
                        {"PUT", "/api/smtp/blocked", block}};
  for (const Row& w : writes) {
    CurlResult r = Call(w.method, w.path, "r-key", w.body);
    EXPECT_EQ(r.status, 403) << w.method;
    EXPECT_EQ(r.body, readOnly) << w.method;
    for (std::string key : {"w-key", "the default"}) {
      EXPECT_EQ(Call(w.method, w.path, key, w.body).status, 200) << w.method << " " << key;
    }
  }
  for (std::string key : {"r-key", "w-key", "the default"}) {
    EXPECT_EQ(Call("GET", "/api/smtp/blocked", key).status, 200) << key;
  }
  CurlResult wrong = Call("GET", "/api/smtp/blocked", "grafana");  // a name is no key
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, kInvalid);
  EXPECT_EQ(Call("GET", "/api/health", "nope").body, kHealthBad);
  EXPECT_EQ(Call("GET", "/api/health", "r-key").body, kHealthOK);

  const std::string metrics = Call("GET", "/api/metrics", "r-key").body;
  // Refused writes count too: r-key made three of them and one list read, and the fifth request is
  // one of the two calls after those, health or metrics. The default key made three writes and one
  // read, hence 4. Another call with either key above this line changes these numbers.
  EXPECT_NE(metrics.find(R"(vyn_http_requests_by_key_total{key="grafana",scope="read"} 5)"),
            std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find(R"(vyn_http_requests_by_key_total{key="default",scope="write"} 4)"),
            std::string::npos)
      << metrics;
  // No key text in any line the agent wrote.
  for (std::string key : {"r-key", "w-key", "the default"}) {
    EXPECT_EQ(agent_->Stderr().find(key), std::string::npos) << key;
    EXPECT_EQ(agent_->Stdout().find(key), std::string::npos) << key;
  }
}

TEST_F(NamedKeys, SighupSwitchesKeysWithoutDroppingARequestAndKeepsThemOnABrokenFile) {
  WriteKeys(Line("old", "write", "old-key") + Line("steady", "read", "steady-key"));
  Start({{"API_KEYS_FILE", keys_}});
  EXPECT_EQ(Call("GET", "/api/smtp/blocked", "old-key").status, 200);

  // A client that goes on reading through every reload with a key both files hold.
  std::atomic<bool> done{false};
  // Atomic because the loading thread updates them while this one runs.
  std::atomic<int> served{0}, failed{0};
  std::thread load([&] {
    while (!done) {
      (Call("GET", "/api/smtp/blocked", "steady-key").status == 200 ? served : failed)++;
    }
  });
  WriteKeys(Line("new", "write", "new-key") + Line("steady", "read", "steady-key"));
  auto reloads = [&] {
    std::size_t n = 0;
    const std::string err = agent_->Stderr();
    for (auto at = err.find("keys in use"); at != std::string::npos;
         at = err.find("keys in use", at + 1)) {
      ++n;
    }
    return n;
  };
  // One signal at a time: SIGHUPs that are still pending merge into one, so five sent at once
  // could cause fewer reloads.
  for (std::size_t i = 1; i <= 5; ++i) {
    agent_->Signal(SIGHUP);
    ASSERT_TRUE(PollUntil([&] { return reloads() >= i; })) << agent_->Stderr();
  }
  // The log count alone does not show that requests are checked against the new file, so ask until
  // the new key passes. Only then must the old one be refused.
  ASSERT_TRUE(PollUntil([&] { return Call("GET", "/api/smtp/blocked", "new-key").status == 200; }));
  EXPECT_EQ(Call("GET", "/api/smtp/blocked", "old-key").status, 401);

  // A broken file is refused, with where it is broken, and the keys in use stay.
  WriteKeys(Line("newer", "write", "newer-key") + "steady admin sha256:00\n");
  agent_->Signal(SIGHUP);
  ASSERT_TRUE(agent_->WaitForStderr("line 2, column 8: the scope is read or write"))
      << agent_->Stderr();
  EXPECT_EQ(Call("GET", "/api/smtp/blocked", "new-key").status, 200);
  EXPECT_EQ(Call("GET", "/api/smtp/blocked", "newer-key").status, 401);
  // Stopped only now, so that the load also spans the refused reload. The join comes before the
  // counts are read, and served must be above zero or failed == 0 would prove nothing.
  done = true;
  load.join();
  EXPECT_EQ(failed, 0);
  EXPECT_GT(served, 0);
  EXPECT_TRUE(agent_->Running());
}

TEST_F(NamedKeys, AFileOthersMayWriteOrThatDoesNotReadStopsTheStart) {
  struct Row {
    std::string text;
    mode_t mode;
    std::string says;
  };
  // The first file is refused for its mode alone, the second for its text alone. "b read" is six
  // characters long, so the missing hash is reported at column 7, just past the end.
  const Row rows[] = {
      {"a write sha256:" + std::string(64, '0') + "\n", 0660, "group or others may write it"},
      {"a write sha256:" + std::string(64, '0') + "\nb read\n", 0600,
       "line 2, column 7: a line is NAME SCOPE sha256:HEX"},
  };
  for (const Row& row : rows) {
    WriteFile(keys_, row.text);
    // Set explicitly, since the umask would otherwise decide the mode of a new file.
    ASSERT_EQ(::chmod(keys_.c_str(), row.mode), 0);
    // Not through Start, which waits for the "starting on" line; here the agent must exit by
    // itself with status 78 and name the keys file in its message.
    AgentProcess agent({{"API_KEYS_FILE", keys_}, {"API_PORT", std::to_string(FreePort())}});
    EXPECT_EQ(agent.Wait(), 78) << agent.Stderr();
    EXPECT_NE(agent.Stderr().find(keys_), std::string::npos) << agent.Stderr();
    EXPECT_NE(agent.Stderr().find(row.says), std::string::npos) << agent.Stderr();
  }
}

}  // namespace
}  // namespace vyn::testing
