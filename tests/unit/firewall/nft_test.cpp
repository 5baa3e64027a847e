// The service against the real nft. main() moves the process into a network namespace of its
// own first, so the host's ruleset is never touched; each test starts from the bare sets.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "firewall/address.hpp"
#include "firewall/nft_batch.hpp"
#include "firewall/service.hpp"
#include "unit/await.hpp"
#include "unit/firewall/lists.hpp"

namespace vyn::firewall {
namespace {

using testing::Await;
using Strings = std::vector<std::string>;
using testing::ListOf;

std::string namespaceFailure;  // set by main when the namespace could not be made

// Far above what any run here needs: a hang fails the test by its own timeout instead.
constexpr std::chrono::minutes kNoHurry{10};

std::vector<std::string> hostPath() {
  return {std::string("PATH=") + (::getenv("PATH") ? ::getenv("PATH") : "")};
}

CommandResult runNft(std::vector<std::string> args, std::string input = "") {
  std::unique_ptr<Command> command =
      process::ProcessLauncher(hostPath(), kNoHurry)("nft", std::move(args));
  if (!input.empty()) command->SetInput(std::move(input));
  return Await(command->Run());
}

// Distinct, non-overlapping networks: overlapping prefixes conflict in an interval set.
Strings ipv4Networks(int count) {
  Strings out;
  out.reserve(count);
  for (int i = 0; i < count; ++i) {
    out.push_back(std::to_string(11 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                  std::to_string(i % 256) + ".0/24");
  }
  return out;
}

Strings ipv6Networks(int count) {
  Strings out;
  out.reserve(count);
  char text[64];
  for (int i = 0; i < count; ++i) {
    // Written as nft writes them (no zero group), so listings compare as texts.
    std::snprintf(text, sizeof text, "2001:db8:%x:%x::/64", 1 + i / 65535, 1 + i % 65535);
    out.push_back(text);
  }
  return out;
}

long peakRSSMiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

Strings sorted(Strings texts) {
  std::sort(texts.begin(), texts.end());
  return texts;
}

class NftTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!namespaceFailure.empty()) GTEST_SKIP() << namespaceFailure;
    CommandResult flushed = runNft({"flush", "ruleset"});
    ASSERT_FALSE(flushed.error) << flushed.output;
    CommandResult loaded = runNft({"-f", VYN_RULESET_FILE});
    ASSERT_FALSE(loaded.error) << loaded.output;
  }

  Strings listed() {
    Result<json::OptionalStrings> got = Await(service_.ListBlocked());
    EXPECT_TRUE(got.ok()) << got.error().Message();
    return got.ok() && *got ? sorted(**got) : Strings{};
  }

  // The changes as the endpoints answer them: the texts applied, IPv4 first.
  Result<json::OptionalStrings> block(const Strings& cidrs) { return change(cidrs, false); }
  Result<json::OptionalStrings> unblock(const Strings& cidrs) { return change(cidrs, true); }
  Result<SyncCounts> sync(const Strings& cidrs) {
    return Await(service_.SyncBlocked(ListOf(cidrs)));
  }

  Result<json::OptionalStrings> change(const Strings& cidrs, bool remove) {
    const json::TextList list = ListOf(cidrs);
    Result<Partition> got = Await(remove ? service_.UnblockSMTP(list) : service_.BlockSMTP(list));
    if (!got) return got.error();
    return testing::Answered(list, *got);
  }

  Service service_ = NewService(hostPath(), kNoHurry, RealTime());
};

TEST_F(NftTest, RoundTripBothFamilies) {
  Result<json::OptionalStrings> empty = Await(service_.ListBlocked());
  ASSERT_TRUE(empty.ok()) << empty.error().Message();
  EXPECT_FALSE(*empty);

  const Strings networks = {"2001:db8::/48", "10.0.0.0/8", "192.0.2.1/32", "2001:db8:1::1/128"};
  Result<json::OptionalStrings> blocked = block(networks);
  ASSERT_TRUE(blocked.ok()) << blocked.error().Message();
  EXPECT_EQ(blocked.value(),
            (Strings{"10.0.0.0/8", "192.0.2.1/32", "2001:db8::/48", "2001:db8:1::1/128"}));
  EXPECT_EQ(listed(), sorted(networks));

  Result<json::OptionalStrings> unblocked = unblock({"192.0.2.1/32", "2001:db8::/48"});
  ASSERT_TRUE(unblocked.ok()) << unblocked.error().Message();
  EXPECT_EQ(listed(), (Strings{"10.0.0.0/8", "2001:db8:1::1/128"}));
}

// What nft itself prints for ranges, from a set that merges adjacent elements and from ranges
// added by hand, reads back as exactly the networks the set holds.
TEST_F(NftTest, RangesListAsTheBlocksThatCoverThem) {
  std::unique_ptr<Command> merge =
      process::ProcessLauncher(hostPath(), kNoHurry)("nft", {"-f", "-"});
  merge->SetInput(
      "flush ruleset\n"
      "add table bridge vyn_firewall\n"
      "add set bridge vyn_firewall smtp_blocked_v4 { type ipv4_addr; flags interval; "
      "auto-merge; }\n"
      "add set bridge vyn_firewall smtp_blocked_v6 { type ipv6_addr; flags interval; }\n"
      "add element bridge vyn_firewall smtp_blocked_v4 { 10.0.0.0/24, 10.0.1.0/24, "
      "192.0.2.1-192.0.2.9 }\n"
      "add element bridge vyn_firewall smtp_blocked_v6 { 2001:db8::1-2001:db8::4 }\n");
  CommandResult merged = Await(merge->Run());
  ASSERT_FALSE(merged.error) << merged.output;
  EXPECT_EQ(listed(),
            sorted({"10.0.0.0/23", "192.0.2.1/32", "192.0.2.2/31", "192.0.2.4/30", "192.0.2.8/31",
                    "2001:db8::1/128", "2001:db8::2/127", "2001:db8::4/128"}));
}

// The answer echoes the texts as given; the set holds what their decimal lengths say.
TEST_F(NftTest, PrefixLengthsWithLeadingZerosAreReadAsDecimal) {
  Result<json::OptionalStrings> blocked = block({"192.0.2.0/024", "2001:db8::/032"});
  ASSERT_TRUE(blocked.ok()) << blocked.error().Message();
  EXPECT_EQ(blocked.value(), (Strings{"192.0.2.0/024", "2001:db8::/032"}));
  EXPECT_EQ(listed(), (Strings{"192.0.2.0/24", "2001:db8::/32"}));
}

TEST_F(NftTest, DuplicatesAreAccepted) {
  ASSERT_TRUE(block({"10.0.0.0/8", "10.0.0.0/8"}).ok());
  Result<json::OptionalStrings> again = block({"10.0.0.0/8", "2001:db8::/32"});
  ASSERT_TRUE(again.ok()) << again.error().Message();
  Result<SyncCounts> synced = sync({"192.0.2.0/24", "192.0.2.0/24"});
  ASSERT_TRUE(synced.ok()) << synced.error().Message();
  EXPECT_EQ(synced->ipv4, 2);
  EXPECT_EQ(listed(), (Strings{"192.0.2.0/24"}));
}

TEST_F(NftTest, SyncReplacesAndEmptyListEmptiesBothSets) {
  ASSERT_TRUE(block({"10.0.0.0/8", "2001:db8::/32"}).ok());
  Result<SyncCounts> synced = sync({"192.0.2.0/24", "2001:db8:5::/48"});
  ASSERT_TRUE(synced.ok()) << synced.error().Message();
  EXPECT_EQ(listed(), (Strings{"192.0.2.0/24", "2001:db8:5::/48"}));

  Result<SyncCounts> emptied = sync({});
  ASSERT_TRUE(emptied.ok()) << emptied.error().Message();
  EXPECT_EQ(emptied->ipv4, 0);
  EXPECT_EQ(emptied->ipv6, 0);
  Result<json::OptionalStrings> after = Await(service_.ListBlocked());
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(*after);
}

// From a set without the timeout flag nft refuses to remove what the set does not hold; from a
// set with it, where a block may have expired a moment ago, the removal succeeds.
TEST_F(NftTest, UnblockOfAnAbsentNetwork) {
  Result<json::OptionalStrings> removed = unblock({"10.0.0.0/8"});
  EXPECT_TRUE(removed.ok()) << removed.error().Message();

  CommandResult loaded =
      runNft({"-f", "-"},
             "flush ruleset\n"
             "add table bridge vyn_firewall\n"
             "add set bridge vyn_firewall smtp_blocked_v4 { type ipv4_addr; flags interval; }\n"
             "add set bridge vyn_firewall smtp_blocked_v6 { type ipv6_addr; flags interval; }\n");
  ASSERT_FALSE(loaded.error) << loaded.output;
  // A service that has not seen the sets before they were loaded again.
  Service fresh = NewService(hostPath(), kNoHurry, RealTime());
  Result<Partition> refused = Await(fresh.UnblockSMTP(ListOf({"10.0.0.0/8"})));
  ASSERT_FALSE(refused.ok());
  const std::string& message = refused.error().Message();
  EXPECT_TRUE(message.starts_with("failed to remove IPv4 elements: Error: ")) << message;
  EXPECT_NE(message.find("\ndelete element bridge vyn_firewall smtp_blocked_v4 { 10.0.0.0/8 }\n"),
            std::string::npos)
      << message;
  EXPECT_TRUE(message.ends_with(" - exit status 1")) << message;
}

TEST_F(NftTest, TextsNftRefusesAreSentUnchangedAndReported) {
  for (std::string text : {"::ffff:192.0.2.0/120"}) {
    Result<json::OptionalStrings> got = block({text});
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_TRUE(got.error().Message().starts_with("failed to add IPv4 elements: Error: "))
        << got.error().Message();
    EXPECT_NE(got.error().Message().find(text), std::string::npos) << got.error().Message();
  }
}

TEST_F(NftTest, RefusedSyncLeavesBothSetsAsTheyWere) {
  const Strings before = {"10.0.0.0/8", "2001:db8::/32"};
  ASSERT_TRUE(block(before).ok());
  const std::vector<Strings> refused = {
      {"192.0.2.0/24", "::ffff:192.0.2.0/120", "2001:db8:9::/48"},
      {"192.0.2.0/24", "2001:db8:9::/48", "172.16.0.0/12", "172.16.1.0/24"},  // overlap
  };
  for (const Strings& cidrs : refused) {
    Result<SyncCounts> got = sync(cidrs);
    ASSERT_FALSE(got.ok()) << cidrs.back();
    EXPECT_TRUE(got.error().Message().starts_with("failed to sync sets: "))
        << got.error().Message();
    EXPECT_TRUE(got.error().Message().ends_with(" - exit status 1")) << got.error().Message();
    EXPECT_EQ(listed(), sorted(before)) << cidrs.back();
  }
}

TEST_F(NftTest, Sync100kThenList) {
  Strings networks = ipv4Networks(50000);
  Strings v6 = ipv6Networks(50000);
  networks.insert(networks.end(), v6.begin(), v6.end());

  auto start = std::chrono::steady_clock::now();
  Result<SyncCounts> synced = sync(networks);
  auto synced_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(synced.ok()) << synced.error().Message().substr(0, 2000);
  EXPECT_EQ(synced->ipv4, 50000);
  EXPECT_EQ(synced->ipv6, 50000);

  Result<json::OptionalStrings> got = Await(service_.ListBlocked());
  auto listed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(got.ok()) << got.error().Message().substr(0, 2000);
  ASSERT_TRUE(*got);
  EXPECT_EQ(sorted(**got), sorted(networks));

  using ms = std::chrono::milliseconds;
  std::cout << "sync of 100000 networks: "
            << std::chrono::duration_cast<ms>(synced_at - start).count()
            << " ms, list: " << std::chrono::duration_cast<ms>(listed_at - synced_at).count()
            << " ms, peak RSS of this process " << peakRSSMiB() << " MiB\n";
}

// Lowers the stack limit, and with it the room for a program's arguments, for one test.
class StackLimit {
 public:
  explicit StackLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_STACK, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_STACK, &lowered);
  }
  ~StackLimit() { ::setrlimit(RLIMIT_STACK, &saved_); }

 private:
  rlimit saved_{};
};

TEST_F(NftTest, ListsBeyondTheCommandLineLimitStayOneTransaction) {
  // Room for about 256 KiB of arguments: these syncs straddle the point where the commands move
  // from the command line to nft's standard input, and the kernel must take each of them.
  StackLimit small(1 << 20);
  auto networksOf = [](int count) {
    Strings networks = ipv4Networks(count);
    Strings v6 = ipv6Networks(count / 10);
    networks.insert(networks.end(), v6.begin(), v6.end());
    return networks;
  };
  // The largest sync that still goes on the command line.
  auto onCommandLine = [&](int count) {
    Strings networks = networksOf(count);
    const json::TextList list = ListOf(networks);
    std::vector<Family> families;
    for (const std::string& text : networks) families.push_back(*CIDRFamily(text));
    detail::ElementList v4{&list, families, Family::IPv4}, v6{&list, families, Family::IPv6};
    return !detail::BuildInvocation(
                {{{"flush", "set", "bridge", "vyn_firewall", "smtp_blocked_v4"}, {}},
                 {{"flush", "set", "bridge", "vyn_firewall", "smtp_blocked_v6"}, {}},
                 {{"add", "element", "bridge", "vyn_firewall", "smtp_blocked_v4"}, v4},
                 {{"add", "element", "bridge", "vyn_firewall", "smtp_blocked_v6"}, v6}},
                detail::SystemArgLimits(detail::EnvironmentBytes(hostPath())))
                .input;
  };
  int low = 1000, high = 100000;
  while (high - low > 1) {
    int middle = (low + high) / 2;
    if (onCommandLine(middle)) {
      low = middle;
    } else {
      high = middle;
    }
  }
  ASSERT_GT(low, 6000);

  // The real launcher, noting which form each run took.
  std::vector<std::string> forms;
  Service service{[&forms, launch = process::ProcessLauncher(hostPath(), kNoHurry)](
                      const std::string& name, std::vector<std::string> args) {
    forms.push_back(args.at(0));
    return launch(name, std::move(args));
  }};
  service.EnvironmentBytes = detail::EnvironmentBytes(hostPath());

  for (int count : {6000, low, low + 1, 30000}) {
    Strings networks = networksOf(count);
    forms.clear();
    Result<SyncCounts> synced = Await(service.SyncBlocked(ListOf(networks)));
    EXPECT_EQ(forms, Strings{count <= low ? "flush" : "-f"}) << count;
    ASSERT_TRUE(synced.ok()) << count << ": " << synced.error().Message().substr(0, 2000);
    EXPECT_EQ(synced->ipv4, count);
    ASSERT_EQ(listed(), sorted(networks)) << count;

    Strings refused = networks;
    refused.push_back("::ffff:192.0.2.0/120");
    Result<SyncCounts> failed = Await(service.SyncBlocked(ListOf(refused)));
    ASSERT_FALSE(failed.ok());
    const std::string& message = failed.error().Message();
    EXPECT_TRUE(message.starts_with("failed to sync sets: ")) << message.substr(0, 2000);
    EXPECT_NE(message.find("Error: "), std::string::npos) << message.substr(0, 2000);
    EXPECT_TRUE(message.ends_with(" - exit status 1")) << message.substr(0, 2000);
    ASSERT_EQ(listed(), sorted(networks)) << count;
  }
}

// Networks given again, some twice in one request, end with the last request's timeout, or
// none: nft takes the commands for a set with the timeout flag as one transaction. Hundreds,
// not thousands: nft 1.0.6 takes time in proportion to the set's size for each network a
// command deletes from an interval set.
TEST_F(NftTest, ChangesToSetsWithTheTimeoutFlagEndWithTheLastTimeout) {
  Strings networks = ipv4Networks(400);
  Strings v6 = ipv6Networks(100);
  networks.insert(networks.end(), v6.begin(), v6.end());
  Strings given = networks;
  given.insert(given.end(), networks.begin(), networks.begin() + 20);
  given.insert(given.end(), v6.begin(), v6.begin() + 20);
  const json::TextList list = ListOf(given);

  auto entries = [&] {
    Result<OptionalEntries> got = Await(service_.ListBlockedEntries());
    EXPECT_TRUE(got.ok()) << got.error().Message();
    return got.ok() && *got ? **got : std::vector<ListedEntry>{};
  };
  const std::vector<std::optional<std::int64_t>> timeouts = {3600, std::nullopt, 60};
  for (std::optional<std::int64_t> timeout : timeouts) {
    Result<Partition> blocked = Await(service_.BlockSMTP(list, timeout));
    ASSERT_TRUE(blocked.ok()) << blocked.error().Message().substr(0, 2000);
    std::vector<ListedEntry> listed = entries();
    Strings cidrs;
    for (const ListedEntry& entry : listed) {
      cidrs.push_back(entry.cidr);
      ASSERT_EQ(entry.expiresIn.has_value(), timeout.has_value()) << entry.cidr;
      if (timeout) {
        EXPECT_LE(*entry.expiresIn, *timeout);
        EXPECT_GT(*entry.expiresIn, *timeout - 60);
      }
    }
    EXPECT_EQ(sorted(cidrs), sorted(networks));
  }
  Result<Partition> removed = Await(service_.UnblockSMTP(list));
  ASSERT_TRUE(removed.ok()) << removed.error().Message().substr(0, 2000);
  EXPECT_TRUE(entries().empty());
}

// A measurement rather than a check: run with --gtest_also_run_disabled_tests.
TEST_F(NftTest, DISABLED_Sync1M) {
  using ms = std::chrono::milliseconds;
  Strings networks = ipv4Networks(1000000);
  for (const char* round : {"into empty sets", "over a full set"}) {
    auto start = std::chrono::steady_clock::now();
    Result<SyncCounts> synced = sync(networks);
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(synced.ok()) << synced.error().Message().substr(0, 2000);
    EXPECT_EQ(synced->ipv4, 1000000);
    std::cout << "sync of 1000000 networks " << round << ": "
              << std::chrono::duration_cast<ms>(elapsed).count() << " ms, peak RSS of this process "
              << peakRSSMiB() << " MiB\n";
  }
}

}  // namespace
}  // namespace vyn::firewall

int main(int argc, char** argv) {
  // Before any thread exists: unshare applies to the calling thread only.
  if (::unshare(CLONE_NEWNET) != 0) {
    vyn::firewall::namespaceFailure =
        std::string("no private network namespace (root needed): ") + std::strerror(errno);
  }
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  if (path.find("/usr/sbin") == std::string::npos) {
    ::setenv("PATH", (path + (path.empty() ? "" : ":") + "/usr/sbin:/sbin").c_str(), 1);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
