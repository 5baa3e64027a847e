// Blocks kept across a reboot: the agent keeps a snapshot of the sets, and --restore-sets puts
// it back into emptied sets. main() moves this process into network and mount namespaces of its
// own, so the real nft, the agent and a small full file system are the test's alone.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "blackbox/detail_listing.hpp"
#include "blackbox/nft.hpp"
#include "support/agent_process.hpp"
#include "support/private_network.hpp"

namespace vyn::testing {
namespace {

std::string setupFailure;
const std::string kKey = "snapshot key";

void flushSets() {
  nft({"flush", "set", "bridge", "vyn_firewall", "smtp_blocked_v4"});
  nft({"flush", "set", "bridge", "vyn_firewall", "smtp_blocked_v6"});
}

std::string listing() {
  return nft({"list", "set", "bridge", "vyn_firewall", "smtp_blocked_v4"}) +
         nft({"list", "set", "bridge", "vyn_firewall", "smtp_blocked_v6"});
}

class Snapshots : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!setupFailure.empty()) GTEST_SKIP() << setupFailure;
    LoadDeployedRuleset();
    dir_ = TempDir();
    file_ = dir_ + "/snapshot.json";
  }

  void StartAgent() {
    port_ = FreePort();
    agent_ = std::make_unique<AgentProcess>(
        Env{{"API_KEY", kKey}, {"API_PORT", std::to_string(port_)}, {"VYN_SNAPSHOT_FILE", file_}});
    ASSERT_TRUE(agent_->WaitForStderr("starting on")) << agent_->Stderr();
    ASSERT_TRUE(PollUntil([&] { return Call("GET", "/api/health").status == 200; }));
  }

  CurlResult Call(const std::string& method, const std::string& path,
                  const std::string& body = "") const {
    std::vector<std::string> args = {"-X", method, "-H", "Authorization: Bearer " + kKey};
    if (!body.empty()) args.insert(args.end(), {"--data-binary", body});
    args.push_back("http://127.0.0.1:" + std::to_string(port_) + path);
    return Curl(args);
  }

  // Runs "--restore-sets" as the boot unit would: the exit status and what it said.
  std::pair<int, std::string> Restore() const {
    AgentProcess restore({{"VYN_SNAPSHOT_FILE", file_}}, "", {"--restore-sets"});
    std::optional<int> status = restore.Wait(60s);
    return {status.value_or(-1), restore.Stderr()};
  }

  bool SnapshotHolds(const std::vector<std::string>& texts) const {
    std::string text = std::filesystem::exists(file_) ? ReadFile(file_) : "";
    for (const std::string& t : texts) {
      if (text.find(t) == std::string::npos) return false;
    }
    return true;
  }

  std::string dir_, file_;
  int port_ = 0;
  std::unique_ptr<AgentProcess> agent_;
};

std::map<std::string, std::optional<long>> blocks(const CurlResult& r) {
  EXPECT_EQ(r.status, 200) << r.body;
  return DetailListing(r.body);
}

TEST_F(Snapshots, FlushedSetsComeBackWithTheTimeTheyHadLeft) {
  StartAgent();
  ASSERT_EQ(Call("POST", "/api/smtp/block", R"({"cidrs":["192.0.2.0/24","2001:db8::/48"]})").status,
            200);
  ASSERT_EQ(Call("POST", "/api/smtp/block",
                 R"({"cidrs":["198.51.100.0/24"],"timeout":30,"reason":"probe \\ é"})")
                .status,
            200);
  ASSERT_EQ(Call("POST", "/api/smtp/block", R"({"cidrs":["203.0.113.0/24"],"timeout":2})").status,
            200);
  ASSERT_TRUE(PollUntil([&] {
    return SnapshotHolds({"192.0.2.0/24", "2001:db8::/48", "198.51.100.0/24", "203.0.113.0/24"});
  })) << ReadFile(file_);
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Long enough for the 2 s block to run out, in the kernel and in the snapshot.
  std::this_thread::sleep_for(3s);
  flushSets();  // as a reboot or a reload of the ruleset leaves them
  auto [status, said] = Restore();
  ASSERT_EQ(status, 0) << said;
  EXPECT_NE(said.find("smtp_blocked_v4 2 restored, 1 expired"), std::string::npos) << said;

  const CurlResult detail = Call("GET", "/api/smtp/blocked?detail=true");
  EXPECT_NE(detail.body.find(R"("reason":"probe \\ é"})"), std::string::npos) << detail.body;
  auto now = blocks(detail);
  EXPECT_EQ(now.size(), 3u);
  EXPECT_EQ(now["192.0.2.0/24"], std::nullopt);
  EXPECT_EQ(now["2001:db8::/48"], std::nullopt);
  ASSERT_TRUE(now["198.51.100.0/24"].has_value());
  EXPECT_GE(*now["198.51.100.0/24"], 25);
  EXPECT_LE(*now["198.51.100.0/24"], 27);
  EXPECT_EQ(now.count("203.0.113.0/24"), 0u);

  // The agent that starts after a restore tells what it put back.
  agent_.reset();
  StartAgent();
  const std::string metrics = Call("GET", "/api/metrics").body;
  EXPECT_NE(metrics.find("vyn_snapshot_restored_networks{set=\"smtp_blocked_v4\"} 2"),
            std::string::npos)
      << metrics;

  // Sets that hold networks hold the truth: a second restore leaves them as they are.
  std::tie(status, said) = Restore();
  EXPECT_EQ(status, 0) << said;
  EXPECT_NE(said.find("left as it is"), std::string::npos) << said;
  EXPECT_EQ(blocks(Call("GET", "/api/smtp/blocked?detail=true")).size(), 3u);
}

TEST_F(Snapshots, HandMadeChangesAreKeptAndABurstIsWrittenWhole) {
  StartAgent();
  nft({"add", "element", "bridge", "vyn_firewall", "smtp_blocked_v4", "{ 10.9.0.0/16 }"});
  std::string cidrs;
  for (int i = 0; i < 50; ++i) {
    cidrs = "\"10.0." + std::to_string(i) + ".0/24\"";
    ASSERT_EQ(Call("POST", "/api/smtp/block", "{\"cidrs\":[" + cidrs + "]}").status, 200);
  }
  // The last write follows the last change, and sees what nft lists, the hand-made block too.
  ASSERT_TRUE(PollUntil([&] {
    return SnapshotHolds({"10.0.49.0/24", "10.9.0.0/16"});
  })) << ReadFile(file_);
  EXPECT_NE(ReadFile(file_).find("10.0.0.0/24"), std::string::npos);
}

TEST_F(Snapshots, ADamagedSnapshotIsRefusedAndChangesNothing) {
  const std::string good =
      "{\"version\":1,\"written_at\":1,\"sets\":{\"smtp_blocked_v4\":[{\"cidr\":\"192.0.2.0/"
      "24\"}],\"smtp_blocked_v6\":[]}}\n";
  struct Case {
    std::string name;
    std::function<void(const std::string& file)> make;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"not JSON", [](const std::string& f) { WriteFile(f, "snapshot\n"); }, "damaged"},
      {"cut short", [&](const std::string& f) { WriteFile(f, good.substr(0, good.size() / 2)); },
       "damaged"},
      {"a network of the wrong family",
       [&](const std::string& f) {
         std::string text = good;
         text.replace(text.find("192.0.2.0/24"), 12, "2001:db8::/32");
         WriteFile(f, text);
       },
       "is no IPv4 network"},
      {"another version",
       [&](const std::string& f) {
         std::string text = good;
         text.replace(text.find(":1,"), 3, ":7,");
         WriteFile(f, text);
       },
       "version 7 is not known"},
      {"a symbolic link",
       [&](const std::string& f) {
         WriteFile(f + ".real", good);
         ASSERT_EQ(::symlink((f + ".real").c_str(), f.c_str()), 0);
       },
       "symbolic link"},
      {"a directory", [](const std::string& f) { ASSERT_EQ(::mkdir(f.c_str(), 0700), 0); },
       "not a regular file"},
      {"over 256 MiB",
       [](const std::string& f) {
         WriteFile(f, "");
         ASSERT_EQ(::truncate(f.c_str(), (off_t{256} << 20) + 1), 0);
       },
       "more than 268435456"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    file_ = TempDir() + "/snapshot.json";
    c.make(file_);
    auto [status, said] = Restore();
    EXPECT_EQ(status, 1) << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_EQ(listing().find("192.0.2.0"), std::string::npos);
  }
  // None yet is no fault: the first boot with the setting on.
  file_ = TempDir() + "/snapshot.json";
  auto [status, said] = Restore();
  EXPECT_EQ(status, 0) << said;
  EXPECT_NE(said.find("nothing to restore"), std::string::npos) << said;
}

TEST_F(Snapshots, AFullDiskKeepsThePreviousSnapshot) {
  ASSERT_EQ(::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=16k"), 0) << std::strerror(errno);
  StartAgent();
  ASSERT_EQ(Call("POST", "/api/smtp/block", R"({"cidrs":["192.0.2.0/24"]})").status, 200);
  ASSERT_TRUE(PollUntil([&] { return SnapshotHolds({"192.0.2.0/24"}); }));
  const std::string before = ReadFile(file_);

  // Far more than 16 KiB of snapshot.
  std::string cidrs;
  for (int i = 0; i < 1000; ++i) {
    cidrs += std::string(cidrs.empty() ? "" : ",") + "\"10." + std::to_string(i / 256) + "." +
             std::to_string(i % 256) + ".0/24\"";
  }
  auto r = Call("POST", "/api/smtp/block", "{\"cidrs\":[" + cidrs + "]}");
  EXPECT_EQ(r.status, 200) << r.body;  // the change stands; only its snapshot failed
  ASSERT_TRUE(agent_->WaitForStderr("failed to write the snapshot")) << agent_->Stderr();
  EXPECT_NE(agent_->Stderr().find("no space left on device"), std::string::npos)
      << agent_->Stderr();
  EXPECT_EQ(ReadFile(file_), before);
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1u);  // no temporary file left behind
  EXPECT_NE(Call("GET", "/api/metrics").body.find("vyn_snapshot_write_failures_total 1"),
            std::string::npos);
  agent_.reset();
  ASSERT_EQ(::umount(dir_.c_str()), 0);
}

}  // namespace
}  // namespace vyn::testing

int main(int argc, char** argv) {
  vyn::testing::setupFailure = vyn::testing::EnterPrivateNetwork();
  // A mount namespace too, for the small file system of the full-disk case; the host's mounts
  // stay as they are.
  if (vyn::testing::setupFailure.empty() &&
      (::unshare(CLONE_NEWNS) != 0 ||
       ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)) {
    vyn::testing::setupFailure = std::string("no mount namespace: ") + std::strerror(errno);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
