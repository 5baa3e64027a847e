/*
 * Runs the agent against a shell script standing in for nft and checks what it serves at
 * /api/metrics, first as exact text and then through a real Prometheus. The agent is started once
 * for the suite, so its counters add up across tests. The exact counts therefore need their test
 * to run first, and a request added before the scrape changes them. The Prometheus test looks only
 * at the labels of vyn_build_info, which earlier requests don't affect.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "blackbox/agent_fixture.hpp"

namespace vyn::testing {
namespace {

// One element in each set; every run fails with a diagnostic while a "fail" file exists.
constexpr const char* kFakeNft = R"sh(#!/bin/sh
dir=$(dirname "$0")
[ "$2" = "-t" ] && { echo '{"nftables": []}'; exit 0; }
if [ -f "$dir/fail" ]; then echo "Error: Could not process rule" >&2; exit 1; fi
case "$6" in
  smtp_blocked_v4) echo '{"nftables": [{"set": {"elem": ["192.0.2.1"]}}]}';;
  smtp_blocked_v6) echo '{"nftables": [{"set": {"elem": ["2001:db8::1"]}}]}';;
esac
)sh";

class Metrics : public AgentSuite {
 protected:
  // Kept for the tests, which create and remove the "fail" file beside the script.
  static inline std::string bin_;
  static void SetUpTestSuite() {
    bin_ = FakeNftDir(kFakeNft);
    // The script's directory comes first so that it is found before a real nft; the others supply
    // the dirname it calls.
    StartAgent({{"PATH", bin_ + ":/usr/bin:/bin"}});
  }
  static CurlResult Keyed(std::vector<std::string> args) {
    args.insert(args.begin(), {"-H", "Authorization: Bearer " + kKey});
    return Curl(args);
  }
};

// A known sequence of requests, then one scrape: every counter as the sequence implies, in a
// text promtool accepts.
TEST_F(Metrics, CountRequestsRunsAndSetSizesExactly) {
  const std::string block = R"({"cidrs":["10.0.0.0/8"]})";
  // These are ASSERTs because the expected counts rest on every step having gone as planned.
  ASSERT_EQ(Keyed({Url("/api/smtp/blocked")}).status, 200);
  ASSERT_EQ(Keyed({"--data-binary", block, Url("/api/smtp/block")}).status, 200);
  // Only the file's existence matters to the script, so it can be empty.
  WriteFile(bin_ + "/fail", "");
  ASSERT_EQ(Keyed({"--data-binary", block, Url("/api/smtp/block")}).status, 500);
  // Removed before the scrape so that later nft runs succeed again and the failed count stays at
  // 1.
  std::filesystem::remove(bin_ + "/fail");
  ASSERT_EQ(Curl({Url("/nowhere")}).status, 404);
  // Made-up methods are one series, not one each.
  ASSERT_EQ(Curl({"-X", "BREW", Url("/nowhere")}).status, 404);
  ASSERT_EQ(Curl({"-X", "WHEN", Url("/nowhere")}).status, 404);
  ASSERT_EQ(Curl({Url("/api/metrics")}).status, 401);

  CurlResult scrape = Keyed({Url("/api/metrics")});
  ASSERT_EQ(scrape.status, 200);
  EXPECT_NE(scrape.headers.find("text/plain; version=0.0.4; charset=utf-8"), std::string::npos);
  const std::string& text = scrape.body;
  // Requests are counted by route, method and code, durations by route alone: the 200 and the 500
  // of /api/smtp/block are two series of 1 but one duration count of 2. Unrouted paths share the
  // route "none", where BREW and WHEN add up to 2 under "other".
  for (const std::string line : {
           R"(vyn_http_requests_total{route="/api/smtp/blocked",method="GET",code="200"} 1)",
           R"(vyn_http_requests_total{route="/api/smtp/block",method="POST",code="200"} 1)",
           R"(vyn_http_requests_total{route="/api/smtp/block",method="POST",code="500"} 1)",
           R"(vyn_http_requests_total{route="/api/metrics",method="GET",code="401"} 1)",
           R"(vyn_http_requests_total{route="none",method="GET",code="404"} 1)",
           R"(vyn_http_requests_total{route="none",method="other",code="404"} 2)",
           R"(vyn_http_request_duration_seconds_count{route="/api/smtp/block"} 2)",
           R"(vyn_nft_runs_total{operation="list",outcome="ok"} 2)",
           R"(vyn_nft_runs_total{operation="add",outcome="ok"} 1)",
           R"(vyn_nft_runs_total{operation="add",outcome="failed"} 1)",
           R"(vyn_nft_runs_total{operation="check",outcome="ok"} 1)",
           R"(vyn_nft_run_duration_seconds_count{operation="add"} 2)",
           R"(vyn_set_elements{set="smtp_blocked_v4"} 1)",
           R"(vyn_set_elements{set="smtp_blocked_v6"} 1)",
           R"(vyn_build_info{version="0.1.1"} 1)",
       }) {
    // The newline ends the value, so an expected 1 can't match the start of 10.
    EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << "\n" << text;
  }
  // These values vary from run to run, so only their presence is checked. The leading newline
  // rules out a match inside a HELP or TYPE comment line.
  EXPECT_NE(text.find("\nvyn_open_connections "), std::string::npos) << text;
  EXPECT_NE(text.find("\nvyn_process_start_time_seconds "), std::string::npos) << text;

  std::string out;
  EXPECT_EQ(RunCommand({"promtool", "check", "metrics"}, &out, text), 0) << out;
}

// Debian's Prometheus scrapes the agent with the key and answers a query for a counter.
TEST_F(Metrics, PrometheusScrapesWithTheKey) {
  std::string dir = TempDir();
  int port = FreePort();
  // Prometheus scrapes once a minute by default, longer than the wait below; one second lets a
  // sample arrive in time.
  WriteFile(dir + "/prometheus.yml",
            "global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: agent\n"
            "    metrics_path: /api/metrics\n    authorization:\n      type: Bearer\n"
            "      credentials: \"" +
                kKey +
                "\"\n"
                "    static_configs:\n      - targets: ['127.0.0.1:" +
                std::to_string(port_) + "']\n");
  pid_t pid = fork();
  if (pid == 0) {
    std::string config = "--config.file=" + dir + "/prometheus.yml";
    std::string storage = "--storage.tsdb.path=" + dir + "/data";
    std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port);
    // Redirected before the exec, which keeps open descriptors, so Prometheus logs to the file
    // that a failure prints.
    std::freopen((dir + "/prometheus.log").c_str(), "w", stderr);
    execlp("prometheus", "prometheus", config.c_str(), storage.c_str(), listen.c_str(),
           static_cast<char*>(nullptr));
    // Reached only if the exec fails. _exit ends the child without running the test process's exit
    // handlers or the rest of the test.
    _exit(127);
  }
  std::string query =
      "http://127.0.0.1:" + std::to_string(port) + "/api/v1/query?query=vyn_build_info";
  std::string answer;
  // Tries for about 30 seconds: at first the server may not be listening yet, or may answer with
  // an empty result until its first scrape.
  for (int i = 0; i < 150; ++i) {
    answer = Curl({query}).body;
    if (answer.find(R"("version":"0.1.1")") != std::string::npos) break;
    std::this_thread::sleep_for(200ms);
  }
  kill(pid, SIGTERM);
  // Reaps the child, and means Prometheus has finished with its log before it is read below.
  waitpid(pid, nullptr, 0);
  // The job label comes from the scrape configuration and the version from the agent, so the two
  // together show that the sample came through a scrape.
  EXPECT_NE(answer.find(R"("job":"agent")"), std::string::npos)
      << answer << "\n"
      << ReadFile(dir + "/prometheus.log");
  EXPECT_NE(answer.find(R"("version":"0.1.1")"), std::string::npos) << answer;
}

}  // namespace
}  // namespace vyn::testing
