/*
 * Checks the three stages by which blocked networks outlive a restart: deciding when a snapshot is
 * written, turning it into JSON and back, and planning which networks go back into the sets. The
 * schedule tests move a clock by hand and play the writer: Changed may give a due time, Started
 * marks the beginning of a write, and Finished may give the time of the next one. The decoding
 * tests pair a round trip with a table of documents refused as a whole. The restore tests combine
 * a snapshot, the present time and the state of both sets, then compare the planned element texts
 * and the counts in the report.
 */
#include "firewall/snapshot.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "firewall/restore.hpp"
#include "firewall/snapshot_schedule.hpp"

namespace vyn::firewall {
namespace {

using namespace std::chrono_literals;

// A burst of changes, each answered at once, with writes that take no time: what the keeper
// would write, and what each write would see.
TEST(SnapshotSchedule, ABurstCostsAWriteASecondAndTheLastSeesEveryChange) {
  ManualTime time;
  SnapshotSchedule schedule;
  std::optional<TimePoint> due;
  int changes = 0;
  std::vector<int> writes;  // the changes each write saw
  // Plays the keeper: once due is reached, it starts a write, notes how many changes that write
  // covers and takes the next due time from Finished. An empty answer from Finished ends the loop.
  auto runDue = [&] {
    while (due && time.Now() >= *due) {
      schedule.Started(time.Now());
      writes.push_back(changes);
      due = schedule.Finished();
    }
  };
  for (int i = 0; i < 1000; ++i) {
    ++changes;
    // An empty answer must leave due as it is; assigning it directly would erase a time that is
    // already set.
    if (auto d = schedule.Changed(time.Now())) due = d;
    runDue();
    time.Advance(1ms);
  }
  ASSERT_TRUE(due.has_value());  // the changes after the first write are still to be written
  // The last pass ran at 999 ms and left the clock at 1000 ms, one second after the first write
  // began. That is when the second write falls due, so the two writes see 1 and 1000 changes.
  time.Advance(*due - time.Now());
  runDue();
  EXPECT_LE(writes.size(), 2u);
  EXPECT_EQ(writes.back(), 1000);
  EXPECT_FALSE(schedule.Pending());
  EXPECT_FALSE(schedule.Finished().has_value());
}

TEST(SnapshotSchedule, AChangeDuringAWriteGetsAWriteOfItsOwn) {
  ManualTime time;
  SnapshotSchedule schedule;
  auto first = schedule.Changed(time.Now());
  ASSERT_EQ(first, time.Now());  // the first change after a quiet spell is written at once
  schedule.Started(time.Now());
  time.Advance(300ms);
  EXPECT_FALSE(schedule.Changed(time.Now()).has_value());  // the write under way may miss it
  time.Advance(100ms);
  // The gap runs from the start of a write, not from its end: this one began at 0 ms and ended at
  // 400 ms, yet the next is due at 1000 ms.
  EXPECT_EQ(schedule.Finished(), *first + 1s);
  // After a quiet spell longer than the gap, a change is written at once again.
  schedule.Started(*first + 1s);
  // This write began after the change made at 300 ms, so it covers that change and nothing is left
  // to schedule.
  EXPECT_FALSE(schedule.Finished().has_value());
  time.Advance(5s);
  // The clock reads 5400 ms, 4400 ms after the last start, so the gap of one second is long over.
  EXPECT_EQ(schedule.Changed(time.Now()), time.Now());
}

// Gathers values that encoding could damage: a backslash and a non-ASCII letter in a reason,
// entries with and without an expiry, and an IPv4-mapped address that has to stay in the IPv6 set.
Snapshot sample() {
  Snapshot s;
  s.writtenAt = 1766040000;
  s.Of(Family::IPv4) = {{"192.0.2.0/24", std::nullopt, "spam run \\ é"},
                        {"198.51.100.7/32", 1766040030}};
  s.Of(Family::IPv6) = {{"2001:db8::/48", 1766040100}, {"::ffff:192.0.2.1/128", std::nullopt}};
  return s;
}

TEST(Snapshot, ReadsBackWhatItWrites) {
  // The default Snapshot shows that empty sets are written out as well, since DecodeSnapshot
  // refuses a document that lacks one.
  for (const Snapshot& s : {sample(), Snapshot{}}) {
    Result<Snapshot> back = DecodeSnapshot(EncodeSnapshot(s));
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(back->writtenAt, s.writtenAt);
    EXPECT_EQ(back->sets, s.sets);
  }
  // Members it does not know, a null expiry and any order are read as a later writer may
  // write them.
  Result<Snapshot> later = DecodeSnapshot(
      R"({"sets":{"smtp_blocked_v6":[],"extra":1,"smtp_blocked_v4":[{"expires_at":null,)"
      R"("cidr":"10.0.0.0/8","reason":"x","why":"y"}]},"written_at":5,"version":1,"host":"a"})");
  ASSERT_TRUE(later) << later.error().Message();
  EXPECT_EQ(later->Of(Family::IPv4),
            (std::vector<SnapshotEntry>{{"10.0.0.0/8", std::nullopt, "x"}}));
}

TEST(Snapshot, RefusesWhatItCannotTrustWhole) {
  // A valid pair of sets, so that the rows using it fail on version or written_at alone.
  const std::string sets = R"("sets":{"smtp_blocked_v4":[],"smtp_blocked_v6":[]})";
  struct Row {
    std::string text;
    std::string says;
  };
  const Row rows[] = {
      {"", "not a JSON document"},
      {R"({"version":1,"written_at":1,"sets":{"smtp_blocked_v4":[)", "not a JSON document"},
      {"[]", "the document is array"},
      {R"({"written_at":1,)" + sets + "}", "no version"},
      {R"({"version":2,"written_at":1,"sets":7})", "version 2 is not known"},
      {R"({"version":1,)" + sets + "}", "no written_at"},
      {R"({"version":1,"written_at":1.5,)" + sets + "}", "written_at is not a whole number"},
      {R"({"version":1,"written_at":1,"sets":{"smtp_blocked_v4":[]}})", "no set smtp_blocked_v6"},
      {R"({"version":1,"written_at":1,"sets":{"smtp_blocked_v4":{},"smtp_blocked_v6":[]}})",
       "smtp_blocked_v4 is object, not an array"},
      {R"({"version":1,"written_at":1,"sets":{"smtp_blocked_v4":[{}],"smtp_blocked_v6":[]}})",
       "smtp_blocked_v4[0] has no cidr"},
      {R"({"version":1,"written_at":1,"sets":{"smtp_blocked_v4":[{"cidr":"10.0.0.0/8",)"
       R"("expires_at":"soon"}],"smtp_blocked_v6":[]}})",
       "smtp_blocked_v4[0].expires_at is string"},
      {R"({"version":1,"written_at":1,"sets":{"smtp_blocked_v4":[{"cidr":"10.0.0.0/33"}],)"
       R"("smtp_blocked_v6":[]}})",
       "is no IPv4 network"},
      {R"({"version":1,"written_at":1,"sets":{"smtp_blocked_v4":[{"cidr":"::ffff:10.0.0.1/128"}],)"
       R"("smtp_blocked_v6":[]}})",
       "is no IPv4 network"},
      {R"({"version":1,"written_at":1,"sets":{"smtp_blocked_v4":[],)"
       R"("smtp_blocked_v6":[{"cidr":"10.0.0.0/8"}]}})",
       "smtp_blocked_v6[0]: \"10.0.0.0/8\" is no IPv6 network"},
      // A reason goes to nft as written: one that would end its quotes ends the file's trust.
      {R"({"version":1,"written_at":1,"sets":{"smtp_blocked_v4":[{"cidr":"10.0.0.0/8",)"
       R"("reason":"a\" ; flush ruleset ; \""}],"smtp_blocked_v6":[]}})",
       "smtp_blocked_v4[0].reason is no reason nft can keep"},
      {R"({"version":1,"written_at":1,"sets":{"smtp_blocked_v4":[{"cidr":"10.0.0.0/8",)"
       R"("reason":7}],"smtp_blocked_v6":[]}})",
       "smtp_blocked_v4[0].reason is number"},
  };
  for (const Row& row : rows) {
    Result<Snapshot> got = DecodeSnapshot(row.text);
    ASSERT_FALSE(got) << row.text;
    // Matching a part of the message is enough, so a row can name the fault without repeating the
    // text around it.
    EXPECT_NE(got.error().Message().find(row.says), std::string::npos) << row.text << "\n"
                                                                       << got.error().Message();
  }
}

std::vector<std::string> textsOf(const json::TextList& list) {
  return std::vector<std::string>(list.begin(), list.end());
}

TEST(PlanRestore, GivesEachNetworkTheWholeSecondsItHasLeft) {
  Snapshot s;
  s.writtenAt = 1000;
  s.Of(Family::IPv4) = {
      {"10.0.0.0/8", std::nullopt}, {"10.1.0.0/16", 1030},  // 29.5 s left: 30
      {"10.2.0.0/16", 1030},        {"10.3.0.0/16", 1001},  // 0.5 s left: 1
      {"10.4.0.0/16", 1000},                                // up at the moment of restore: gone
      {"10.5.0.0/16", 900},         {"10.6.0.0/16", 999'999'999}};  // no more than a year
  s.Of(Family::IPv6) = {{"2001:db8::/32", 1100, "spam run"}, {"2001:db9::/32", std::nullopt, "x"}};
  // Half a second past 1000, so that rounding up and rounding down differ: 2001:db8::/32 has 99.5
  // s left and gets 100s.
  const WallTime now = WallTime(std::chrono::milliseconds(1'000'500));
  RestorePlan plan = PlanRestore(s, now, {SetState{0, true}, SetState{0, true}});
  using T = std::vector<std::string>;
  // An entry without an expiry gets no timeout at all, and a distant one is cut to 365 days, 365 *
  // 86400 = 31536000 seconds.
  EXPECT_EQ(textsOf(plan.elements[0]),
            (T{"10.0.0.0/8", "10.1.0.0/16 timeout 30s", "10.2.0.0/16 timeout 30s",
               "10.3.0.0/16 timeout 1s", "10.6.0.0/16 timeout 31536000s"}));
  EXPECT_EQ(textsOf(plan.elements[1]),
            (T{"2001:db8::/32 timeout 100s comment \"spam run\"", "2001:db9::/32 comment \"x\""}));
  EXPECT_EQ(plan.report.sets[0].restored, 5u);
  // Entries that ran out are counted rather than silently dropped: 5 restored and 2 expired
  // account for the 7 IPv4 entries.
  EXPECT_EQ(plan.report.sets[0].expired, 2u);
  EXPECT_EQ(plan.report.writtenAt, 1000);
}

TEST(PlanRestore, LeavesSetsThatHoldNetworksAndNeverMakesExpiringBlocksPermanent) {
  Snapshot s;
  s.Of(Family::IPv4) = {{"10.0.0.0/8", std::nullopt}};
  s.Of(Family::IPv6) = {{"2001:db8::/32", std::nullopt}, {"2001:db9::/32", 5000}};
  // The IPv4 set already holds 3 networks, so it is left alone. The IPv6 set is empty but cannot
  // take timeouts: the entry with 4000 s left is counted in withoutFlag and not added, because
  // without a timeout it would block for good.
  RestorePlan plan =
      PlanRestore(s, WallTime(std::chrono::seconds(1000)), {SetState{3, true}, SetState{0, false}});
  EXPECT_TRUE(plan.elements[0].empty());
  EXPECT_EQ(plan.report.sets[0].held, 3u);
  EXPECT_EQ(plan.report.sets[0].restored, 0u);
  EXPECT_EQ(textsOf(plan.elements[1]), (std::vector<std::string>{"2001:db8::/32"}));
  EXPECT_EQ(plan.report.sets[1].withoutFlag, 1u);
}

}  // namespace
}  // namespace vyn::firewall
