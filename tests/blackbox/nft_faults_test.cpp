#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "blackbox/agent_fixture.hpp"

namespace vyn::testing {
namespace {

// A stand-in nft whose behaviour the test picks by writing a "mode" file. It logs when each run
// starts and ends, and writes its pid where the test can check that it is gone.
constexpr const char* kFakeNft = R"sh(#!/bin/sh
# The agent's readiness check at start is no part of what the test looks at.
[ "$2" = "-t" ] && { echo run >> "$(dirname "$0")/ready-runs"; echo '{"nftables": []}'; exit 0; }
dir=$(dirname "$0")
echo "start $$" >> "$dir/log"
echo $$ > "$dir/pid"
case "$(cat "$dir/mode" 2>/dev/null)" in
  fail) echo "Error: Could not process rule: Device or resource busy" >&2; exit 1;;
  kill) kill -9 $$;;
  hang) exec sleep 60;;
  slow) sleep "$(cat "$dir/seconds")"; [ "$1" = "-j" ] || touch "$dir/applied";;
esac
echo "end $$" >> "$dir/log"
if [ "$1" = "-j" ]; then echo '{"nftables": [{"metainfo": {}}, {"set": {"name": "'$6'"}}]}'; fi
)sh";

bool processGone(const std::string& pidFile) {
  std::string pid = ReadFile(pidFile);
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  if (pid.empty()) return false;
  for (int i = 0; i < 100; ++i) {
    if (!std::filesystem::exists("/proc/" + pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

const std::vector<std::string> kBlock = {"-X", "POST", "--data-binary",
                                         R"({"cidrs":["10.0.0.0/8"]})"};

class NftFaults : public AgentSuite {
 protected:
  static inline std::string bin_;
  static void SetUpTestSuite() {
    bin_ = FakeNftDir(kFakeNft);
    StartAgent({{"PATH", bin_ + ":/usr/bin:/bin"}, {"VYN_NFT_TIME_LIMIT", "1"}});
  }
  static CurlResult Block() {
    std::vector<std::string> args = kBlock;
    args.insert(args.end(), {"-H", "Authorization: Bearer " + kKey});
    return Get("/api/smtp/block", args);
  }
};

// Each way nft can fail ends in a 500 that says what happened, and leaves no process behind.
TEST_F(NftFaults, EachFailureIsA500ThatSaysWhatHappened) {
  struct Row {
    std::string mode;
    std::string error;
  } rows[] = {
      {"missing", R"(exec: \"nft\": executable file not found in $PATH)"},
      {"fail", "Error: Could not process rule: Device or resource busy - exit status 1"},
      {"kill", "signal: killed"},
      {"hang", "signal: killed"},  // past the one-second run limit
  };
  // The agent knows the sets' flags before nft goes missing (it forgets them after each failed
  // change), so that the change itself is what finds it gone.
  Get("/api/ready");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    std::filesystem::remove(bin_ + "/pid");
    WriteFile(bin_ + "/mode", row.mode);
    if (row.mode == "missing") std::filesystem::rename(bin_ + "/nft", bin_ + "/nft.off");
    auto start = std::chrono::steady_clock::now();
    CurlResult r = Block();
    if (row.mode == "missing") std::filesystem::rename(bin_ + "/nft.off", bin_ + "/nft");
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("failed to add IPv4 elements: "), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(row.error + "\"}"), std::string::npos) << r.body;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    if (row.mode != "missing") {
      EXPECT_TRUE(processGone(bin_ + "/pid"));
    }
  }
  EXPECT_TRUE(agent_->Running());
}

// Every request used to start its own nft: a burst of listings ran hundreds of them at once,
// each buffering its whole output. Now a few run at a time, and listings asked for together
// share one.
TEST_F(NftFaults, RunsAreBoundedAndConcurrentListingsShareOne) {
  WriteFile(bin_ + "/mode", "slow");
  WriteFile(bin_ + "/seconds", "0.3");
  auto burst = [](const std::string& method, const std::string& path, int count,
                  std::vector<std::string> extra) {
    std::vector<std::string> argv = {"curl",
                                     "-s",
                                     "--no-progress-meter",
                                     "--parallel",
                                     "--parallel-immediate",
                                     "--parallel-max",
                                     "100",
                                     "-X",
                                     method,
                                     "-H",
                                     "Authorization: Bearer " + kKey,
                                     "-w",
                                     "%{http_code}\n"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    for (int i = 0; i < count; ++i) argv.insert(argv.end(), {"-o", "/dev/null", Url(path)});
    std::string out;
    RunCommand(argv, &out);
    return out;
  };
  auto peakAndRuns = [] {
    std::istringstream log(ReadFile(bin_ + "/log"));
    std::string word, pid;
    int running = 0, peak = 0, runs = 0;
    while (log >> word >> pid) {
      running += word == "start" ? 1 : -1;
      runs += word == "start";
      peak = std::max(peak, running);
    }
    return std::pair{peak, runs};
  };

  std::filesystem::remove(bin_ + "/log");
  std::string codes = burst("GET", "/api/smtp/blocked", 60, {});
  EXPECT_EQ(codes, [] {
    std::string all;
    for (int i = 0; i < 60; ++i) all += "200\n";
    return all;
  }());
  auto [listPeak, listRuns] = peakAndRuns();
  EXPECT_LE(listRuns, 4);  // both sets, twice at most: one wave may have started already

  std::filesystem::remove(bin_ + "/log");
  codes = burst("POST", "/api/smtp/block", 12, {"--data-binary", R"({"cidrs":["10.0.0.0/8"]})"});
  EXPECT_EQ(std::count(codes.begin(), codes.end(), '\n'), 12);
  EXPECT_EQ(codes.find_first_not_of("200\n"), std::string::npos) << codes;
  auto [changePeak, changeRuns] = peakAndRuns();

  // A storm of readiness probes runs nft once, and again only after a second.
  std::filesystem::remove(bin_ + "/ready-runs");
  codes = burst("GET", "/api/ready", 60, {});
  EXPECT_EQ(std::count(codes.begin(), codes.end(), '\n'), 60);
  EXPECT_EQ(codes.find_first_not_of("503\n"), std::string::npos) << codes;
  std::string readyRuns = ReadFile(bin_ + "/ready-runs");
  EXPECT_LE(std::count(readyRuns.begin(), readyRuns.end(), '\n'), 2) << readyRuns;
  EXPECT_EQ(changeRuns, 12);  // changes are never shared
  EXPECT_LE(changePeak, 4);
  EXPECT_GE(changePeak, 2);
}

// A change under way when the stop is asked for is let finish and answered; an nft that hangs
// does not outlive the agent, whether it stops after its grace period or is killed outright.
TEST(Shutdown, ARunningChangeFinishesAndNftNeverOutlivesTheAgent) {
  std::string bin = FakeNftDir(kFakeNft);
  struct Row {
    std::string mode;
    int signal;
    std::chrono::milliseconds wait;
  } rows[] = {{"slow", SIGTERM, 15s}, {"hang", SIGTERM, 20s}, {"hang", SIGKILL, 5s}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode + " " + std::to_string(row.signal));
    WriteFile(bin + "/mode", row.mode);
    WriteFile(bin + "/seconds", "2");
    std::filesystem::remove(bin + "/pid");
    std::filesystem::remove(bin + "/applied");
    int port = FreePort();
    AgentProcess agent(
        {{"API_KEY", "k"}, {"API_PORT", std::to_string(port)}, {"PATH", bin + ":/usr/bin:/bin"}});
    ASSERT_TRUE(agent.WaitForStderr("starting on"));
    CurlResult answer;
    std::thread client([&] {
      std::vector<std::string> args = kBlock;
      args.insert(args.end(), {"-H", "Authorization: Bearer k",
                               "http://127.0.0.1:" + std::to_string(port) + "/api/smtp/block"});
      answer = Curl(args);
    });
    for (int i = 0; i < 200 && !std::filesystem::exists(bin + "/pid"); ++i) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(std::filesystem::exists(bin + "/pid"));
    agent.Signal(row.signal);
    std::optional<int> status = agent.Wait(row.wait);
    client.join();
    ASSERT_TRUE(status);
    if (row.mode == "slow") {
      EXPECT_EQ(*status, 0);
      EXPECT_EQ(answer.status, 200);
      EXPECT_TRUE(std::filesystem::exists(bin + "/applied"));
    } else {
      EXPECT_NE(*status, 0);
      EXPECT_TRUE(processGone(bin + "/pid"));
    }
  }
}

}  // namespace
}  // namespace vyn::testing
