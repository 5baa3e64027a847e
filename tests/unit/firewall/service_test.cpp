/*
 * Runs the firewall service against a fake nft that records each command and hands out queued
 * replies, then compares the commands, the answers and the error texts. Replies are used up in the
 * order of the runs, so each test queues them in the order it expects the service to call nft; a
 * run without a queued reply succeeds. What the service remembers of each set's timeout flag
 * decides which commands a change uses, so tests either set that memory directly or queue a
 * ruleset listing for the service to read. Later tests cover very long lists, reasons and the dry
 * run of a sync.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "firewall/service.hpp"
#include "unit/await.hpp"
#include "unit/firewall/fake_nft.hpp"
#include "unit/firewall/lists.hpp"

namespace vyn::firewall {

// The single-run operations, which only the service itself calls.
struct ServicePeer {
  // The element list holds a pointer to the caller's texts, so they must outlive the run. A braced
  // list in the call does, since it lives until the whole expression with its Await has ended.
  static asio::awaitable<Status> Add(const Service& s, Family family, const json::TextList& c) {
    co_return co_await s.changeSet(detail::ElementChange::Add, family, detail::ElementList{&c},
                                   false);
  }
  static asio::awaitable<Status> Delete(const Service& s, Family family, const json::TextList& c) {
    co_return co_await s.changeSet(detail::ElementChange::Delete, family, detail::ElementList{&c},
                                   false);
  }
};

namespace {

using testing::Await;
using testing::FakeNft;
using testing::ListOf;
using Strings = std::vector<std::string>;

const std::string kNotFound = "exec: \"nft\": executable file not found in $PATH";

std::string join(const Strings& parts, std::size_t from, std::string_view separator) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (i > from) out += separator;
    out += parts[i];
  }
  return out;
}

std::string elementList(const Strings& texts) { return "{ " + join(texts, 0, ", ") + " }"; }

// These five words open every element or set command as separate arguments; the element list
// follows as the sixth.
Strings words(std::string_view verb, std::string_view kind, std::string_view set) {
  return {std::string(verb), std::string(kind), "bridge", "vyn_firewall", std::string(set)};
}

Strings with(Strings args, const std::string& last) {
  args.push_back(last);
  return args;
}

Strings ipv4Networks(int count, int first = 0) {
  Strings out;
  out.reserve(count);
  for (int i = first; i < first + count; ++i) {
    out.push_back(std::to_string(11 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                  std::to_string(i % 256) + ".0/24");
  }
  return out;
}

// The elem argument is raw JSON and must be a complete value. The set is named "s" whichever one
// was asked for, so the service has to go by the order of its own requests.
std::string listing(std::string_view elem) {
  return R"({"nftables": [{"metainfo": {"version": "1.0.6"}}, {"set": {"name": "s", "elem": )" +
         std::string(elem) + "}}]}\n";
}
// There is no "elem" key at all here, which must be read as a set without elements and not as an
// unreadable listing.
const std::string kEmptyListing = R"({"nftables": [{"metainfo": {}}, {"set": {"name": "s"}}]})";

// Joining with "|" keeps the borders between arguments visible, which a space would hide, as an
// element list contains spaces itself.
Strings argsOf(const FakeNft& fake) {
  Strings out;
  for (const FakeNft::Call& call : fake.Calls()) {
    EXPECT_EQ(call.name, "nft");
    out.push_back(join(call.args, 0, "|"));
  }
  return out;
}

// A change as the endpoints answer it: the texts applied, IPv4 first; absent for none.
Result<json::OptionalStrings> change(const Service& s, const Strings& cidrs, bool unblock = false,
                                     std::optional<std::int64_t> timeout = std::nullopt) {
  // The list needs a name because it is read twice: by the change, and afterwards to turn the
  // partition back into the texts that were applied.
  const json::TextList list = ListOf(cidrs);
  // Only the chosen operation is called, and an unblock takes no timeout, so the timeout argument
  // has no effect there.
  Result<Partition> got = Await(unblock ? s.UnblockSMTP(list) : s.BlockSMTP(list, timeout));
  if (!got) return got.error();
  return testing::Answered(list, *got);
}

// A service that has seen both sets without the timeout flag, as a ruleset older than
// deploy/vyn-firewall.nft declares them: each change is its one command.
Service withoutTimeoutFlag(const FakeNft& fake) {
  Service service{fake.Factory()};
  // With both flags known, a change does not read the ruleset first, and with both false it uses a
  // plain add or delete.
  service.Flags->Set(Family::IPv4, false);
  service.Flags->Set(Family::IPv6, false);
  return service;
}

template <class T>
std::string describe(const Result<T>& r) {
  return r.ok() ? "ok" : "error: " + r.error().Message();
}

TEST(ServiceCommands, ArgumentLists) {
  FakeNft fake;
  // The two replies cover both ways a set element may be written: a bare address, which is
  // answered as a /32, and a prefix object, which becomes address, slash and length.
  fake.Reply(listing(R"(["192.0.2.1", {"prefix": {"addr": "10.0.0.0", "len": 8}}])"));
  fake.Reply(listing(R"([{"prefix": {"addr": "2001:db8::", "len": 32}}])"));
  Service service{fake.Factory()};

  Result<json::OptionalStrings> listed = Await(service.ListBlocked());
  ASSERT_TRUE(listed.ok()) << describe(listed);
  EXPECT_EQ(listed.value(), (Strings{"192.0.2.1/32", "10.0.0.0/8", "2001:db8::/32"}));
  EXPECT_EQ(fake.Calls()[0].args,
            (Strings{"-j", "list", "set", "bridge", "vyn_firewall", "smtp_blocked_v4"}));
  EXPECT_EQ(fake.Calls()[1].args,
            (Strings{"-j", "list", "set", "bridge", "vyn_firewall", "smtp_blocked_v6"}));

  // A Status converts to true when it holds an error, so EXPECT_FALSE means the change succeeded.
  // No reply is queued for it, which the fake answers with success.
  EXPECT_FALSE(Await(ServicePeer::Add(service, Family::IPv4, {"10.0.0.0/8"})));
  EXPECT_EQ(fake.Calls().back().args,
            with(words("add", "element", "smtp_blocked_v4"), "{ 10.0.0.0/8 }"));

  EXPECT_FALSE(Await(ServicePeer::Delete(service, Family::IPv6, {"2001:db8::/32", "::1/128"})));
  EXPECT_EQ(fake.Calls().back().args,
            with(words("delete", "element", "smtp_blocked_v6"), "{ 2001:db8::/32, ::1/128 }"));

  // Two listings, one add and one delete make the four runs; none of them may pass anything on
  // standard input.
  ASSERT_EQ(fake.Calls().size(), 4u);
  for (const FakeNft::Call& call : fake.Calls()) {
    EXPECT_EQ(call.name, "nft");
    EXPECT_FALSE(call.input);
  }
}

TEST(ServiceCommands, FailedListingIsNotParsed) {
  // The output is a perfectly readable listing, so only the failed exit can cause the error. The
  // message quotes the output without its final newline.
  const std::string document = R"({"nftables": [{"set": {"elem": ["192.0.2.1"]}}]})";
  FakeNft fake;
  fake.Reply(document + "\n", Error("exit status 1"));
  Service service{fake.Factory()};
  Result<json::OptionalStrings> got = Await(service.ListBlocked());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            "failed to list smtp_blocked_v4: " + document + " - exit status 1");
}

// The message is nft's output with white space stripped from both ends, then " - " and the
// launcher's error. The separator stays even when nothing was printed, and indentation inside the
// text is kept.
TEST(ServiceCommands, FailureMessages) {
  struct Row {
    std::string output;
    std::string launcher;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"", "exit status 1", " - exit status 1"},
      {"\n\nError: Could not process rule: No such file or directory\nadd element x\n  ^^^\n\n",
       "exit status 1",
       "Error: Could not process rule: No such file or directory\nadd element x\n  ^^^ - exit "
       "status 1"},
      {" \t\r\n\v\f ", "exit status 2", " - exit status 2"},
      {"cut short", "signal: killed", "cut short - signal: killed"},
      {"", kNotFound, " - " + kNotFound},
  };
  for (const Row& row : rows) {
    FakeNft fake;
    fake.Reply(row.output, Error(row.launcher));
    Service service{fake.Factory()};
    Status got = Await(ServicePeer::Add(service, Family::IPv4, {"10.0.0.0/8"}));
    ASSERT_TRUE(got) << row.message;
    EXPECT_EQ(got->Message(), row.message);
    // The launcher's error must also remain reachable as the cause, apart from the text that was
    // joined together for the message.
    ASSERT_NE(got->Cause(), nullptr);
    EXPECT_EQ(got->Cause()->Message(), row.launcher);
  }
}

// A misbehaving nft may print megabytes; what reaches the answer and the log stays small,
// cut where a reader can tell, and says how much is missing.
TEST(ServiceCommands, LongDiagnosticsAreCut) {
  const std::string lines = [] {
    std::string s;
    for (int i = 0; i < 1000; ++i)
      s += "Error: conflicting intervals specified " + std::to_string(i) + "\n";
    return s;
  }();
  // The two-byte character takes up bytes 4095 and 4096, counted from 0, so a cut after 4096 bytes
  // would split it. The cut must step back to 4095 and leave out 2 + 10485760 bytes.
  const std::string wide = std::string(4095, 'a') + "\xC3\xA9" + std::string(10 << 20, 'b');
  struct Row {
    std::string name, output, kept;
  };
  // The search covers 4097 bytes, so a line end directly after 4096 kept bytes would still count.
  // Here the last line end found is at byte 4063, after the line numbered 96, so 4063 of the 42890
  // bytes are kept.
  const Row rows[] = {
      {"lines", lines, lines.substr(0, lines.substr(0, 4097).rfind('\n'))},
      {"no line end: cut before a multi-byte character", wide, std::string(4095, 'a')},
  };
  for (const auto& row : rows) {
    FakeNft fake;
    fake.Reply(row.output, Error("exit status 1"));
    Service service{fake.Factory()};
    Status got = Await(ServicePeer::Add(service, Family::IPv4, {"10.0.0.0/8"}));
    ASSERT_TRUE(got) << row.name;
    // A final newline is stripped before anything is counted, so it is not among the missing
    // bytes, while the line end at the cut is. For the rows of lines that gives 42890 - 4063 - 1 =
    // 38826.
    std::string left =
        std::to_string(row.output.size() - row.kept.size() - (row.output.back() == '\n' ? 1 : 0));
    EXPECT_EQ(got->Message(),
              row.kept + "\n[" + left + " more bytes of nft output left out] - exit status 1")
        << row.name;
  }
}

struct ChangeRow {
  std::string name;
  bool unblock;
  Strings cidrs;
  // Given to the runs in order, IPv4 first; runs beyond the last reply succeed, so an empty list
  // means that every run does.
  std::vector<CommandResult> replies;
  Strings calls;  // arguments of each run, joined with "|"
  json::OptionalStrings result;
  std::string error;  // empty: success
};

// IPv4 runs before IPv6 whatever the order of the input, and a family without networks gets no
// run. The first failure ends the change: after a failed IPv4 run there is no IPv6 run, and after
// a failed IPv6 run the calls show nothing that undoes the IPv4 one.
TEST(Service, BlockAndUnblock) {
  const std::string v4 = "add|element|bridge|vyn_firewall|smtp_blocked_v4|";
  const std::string v6 = "add|element|bridge|vyn_firewall|smtp_blocked_v6|";
  const std::string d4 = "delete|element|bridge|vyn_firewall|smtp_blocked_v4|";
  const std::string d6 = "delete|element|bridge|vyn_firewall|smtp_blocked_v6|";
  const CommandResult fail{"\nError: refused\n", Error("exit status 1")};
  // Every text is checked before the first run, so one bad CIDR at the end stops the whole change.
  // nft gets "/8" for "/08", yet the answer repeats "/08" as given, and IPv4-mapped networks go to
  // the IPv4 set in their own spelling.
  const std::vector<ChangeRow> rows = {
      {"both families, IPv4 first",
       false,
       {"10.0.0.0/8", "2001:db8::/32", "192.0.2.1/32"},
       {},
       {v4 + "{ 10.0.0.0/8, 192.0.2.1/32 }", v6 + "{ 2001:db8::/32 }"},
       Strings{"10.0.0.0/8", "192.0.2.1/32", "2001:db8::/32"},
       ""},
      {"IPv6 only",
       false,
       {"2001:db8::/32"},
       {},
       {v6 + "{ 2001:db8::/32 }"},
       Strings{"2001:db8::/32"},
       ""},
      {"texts echoed as given, duplicates kept, mapped to IPv4, lengths decimal for nft",
       false,
       {"10.0.0.0/08", "::ffff:192.0.2.0/120", "10.0.0.0/08", "2001:DB8::1/128"},
       {},
       {v4 + "{ 10.0.0.0/8, ::ffff:192.0.2.0/120, 10.0.0.0/8 }", v6 + "{ 2001:DB8::1/128 }"},
       Strings{"10.0.0.0/08", "::ffff:192.0.2.0/120", "10.0.0.0/08", "2001:DB8::1/128"},
       ""},
      {"empty list runs nothing", false, {}, {}, {}, std::nullopt, ""},
      {"invalid text runs nothing",
       false,
       {"10.0.0.0/8", "bogus"},
       {},
       {},
       std::nullopt,
       "invalid CIDR: bogus"},
      {"empty text", true, {""}, {}, {}, std::nullopt, "invalid CIDR: "},
      {"IPv4 run fails, IPv6 not tried",
       false,
       {"2001:db8::/32", "10.0.0.0/8"},
       {fail},
       {v4 + "{ 10.0.0.0/8 }"},
       std::nullopt,
       "failed to add IPv4 elements: Error: refused - exit status 1"},
      {"IPv6 run fails after IPv4",
       false,
       {"2001:db8::/32", "10.0.0.0/8"},
       {CommandResult{}, fail},
       {v4 + "{ 10.0.0.0/8 }", v6 + "{ 2001:db8::/32 }"},
       std::nullopt,
       "failed to add IPv6 elements: Error: refused - exit status 1"},
      {"unblock both",
       true,
       {"2001:db8::/32", "10.0.0.0/8"},
       {},
       {d4 + "{ 10.0.0.0/8 }", d6 + "{ 2001:db8::/32 }"},
       Strings{"10.0.0.0/8", "2001:db8::/32"},
       ""},
      {"unblock IPv4 fails",
       true,
       {"10.0.0.0/8", "2001:db8::/32"},
       {fail},
       {d4 + "{ 10.0.0.0/8 }"},
       std::nullopt,
       "failed to remove IPv4 elements: Error: refused - exit status 1"},
      {"unblock IPv6 fails",
       true,
       {"10.0.0.0/8", "2001:db8::/32"},
       {CommandResult{}, CommandResult{"", Error(kNotFound)}},
       {d4 + "{ 10.0.0.0/8 }", d6 + "{ 2001:db8::/32 }"},
       std::nullopt,
       "failed to remove IPv6 elements:  - " + kNotFound},
  };
  for (const ChangeRow& row : rows) {
    FakeNft fake;
    for (const CommandResult& reply : row.replies) fake.Reply(reply.output, reply.error);
    // The flags are preset so that the queued replies go to the changes themselves and not to a
    // look at the ruleset.
    Service service = withoutTimeoutFlag(fake);
    Result<json::OptionalStrings> got = change(service, row.cidrs, row.unblock);
    // The calls are compared before the outcome, so the rows that fail also prove that no further
    // command was run.
    EXPECT_EQ(argsOf(fake), row.calls) << row.name;
    if (row.error.empty()) {
      ASSERT_TRUE(got.ok()) << row.name << ": " << describe(got);
      EXPECT_EQ(got.value(), row.result) << row.name;
    } else {
      ASSERT_FALSE(got.ok()) << row.name;
      EXPECT_EQ(got.error().Message(), row.error) << row.name;
    }
  }
}

TEST(Service, SyncIsOneRun) {
  // Both sets are flushed even if only one or neither receives networks, since a sync replaces the
  // whole contents. The ";" is an argument of its own and separates the commands within the single
  // run, which nft applies as one transaction: if an add is refused, the flushes do not take
  // effect either.
  const std::string flushes =
      "flush|set|bridge|vyn_firewall|smtp_blocked_v4|;|flush|set|bridge|vyn_firewall|smtp_blocked_"
      "v6";
  struct Row {
    Strings cidrs;
    std::vector<CommandResult> replies;
    Strings calls;
    SyncCounts counts;
    std::string error;
  };
  const std::vector<Row> rows = {
      {{}, {}, {flushes}, {0, 0}, ""},
      {{"10.0.0.0/8", "2001:db8::/32", "10.0.0.0/8", "::ffff:192.0.2.0/120"},
       {},
       {flushes + "|;|add|element|bridge|vyn_firewall|smtp_blocked_v4|"
                  "{ 10.0.0.0/8, 10.0.0.0/8, ::ffff:192.0.2.0/120 }"
                  "|;|add|element|bridge|vyn_firewall|smtp_blocked_v6|{ 2001:db8::/32 }"},
       {3, 1},
       ""},
      {{"2001:db8::/32"},
       {},
       {flushes + "|;|add|element|bridge|vyn_firewall|smtp_blocked_v6|{ 2001:db8::/32 }"},
       {0, 1},
       ""},
      {{"10.0.0.0/8", "10.0.0.0/33"}, {}, {}, {}, "invalid CIDR: 10.0.0.0/33"},
      {{"10.0.0.0/8"},
       {CommandResult{"Error: syntax error\n", Error("exit status 1")}},
       {flushes + "|;|add|element|bridge|vyn_firewall|smtp_blocked_v4|{ 10.0.0.0/8 }"},
       {},
       "failed to sync sets: Error: syntax error - exit status 1"},
  };
  for (const Row& row : rows) {
    FakeNft fake;
    for (const CommandResult& reply : row.replies) fake.Reply(reply.output, reply.error);
    // No flags are set or queued here: a sync without a timeout must go straight to its one run.
    Service service{fake.Factory()};
    Result<SyncCounts> got = Await(service.SyncBlocked(ListOf(row.cidrs)));
    EXPECT_EQ(argsOf(fake), row.calls) << join(row.cidrs, 0, ",");
    if (row.error.empty()) {
      ASSERT_TRUE(got.ok()) << describe(got);
      EXPECT_EQ(got->ipv4, row.counts.ipv4);
      EXPECT_EQ(got->ipv6, row.counts.ipv6);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), row.error);
    }
  }
}

// The structure listing of the bridge family, with each set's flags as nft writes them.
std::string structure(std::string_view v4Flags, std::string_view v6Flags) {
  auto set = [](std::string_view name, std::string_view type, std::string_view flags) {
    // The flags are pasted in as raw JSON, so the caller supplies the quotes or the brackets.
    // There are no elements, in keeping with the -t option of the command this output answers.
    return R"({"set": {"family": "bridge", "name": ")" + std::string(name) +
           R"(", "table": "vyn_firewall", "type": ")" + std::string(type) + R"(", "flags": )" +
           std::string(flags) + "}}";
  };
  return R"({"nftables": [{"table": {"family": "bridge", "name": "vyn_firewall"}}, )" +
         set("smtp_blocked_v4", "ipv4_addr", v4Flags) + ", " +
         set("smtp_blocked_v6", "ipv6_addr", v6Flags) + "]}";
}

TEST(Service, ChangesThatExpireNeedSetsThatCanHoldThem) {
  // The -t option makes nft leave out the elements of sets, so this look at the flags stays short
  // however many networks are blocked.
  const std::string check = "-j|-t|list|ruleset|bridge";
  const std::string both = structure(R"(["interval", "timeout"])", R"(["interval", "timeout"])");
  const std::string v6Only = structure(R"(["interval"])", R"(["interval", "timeout"])");
  const std::string neither = structure(R"(["interval"])", R"("interval")");
  const std::string lacks4 =
      "set smtp_blocked_v4 lacks the timeout flag, so it cannot hold blocks that expire";
  const std::string lacks6 =
      "set smtp_blocked_v6 lacks the timeout flag, so it cannot hold blocks that expire";
  const std::string flushes =
      "flush|set|bridge|vyn_firewall|smtp_blocked_v4|;|flush|set|bridge|vyn_firewall|smtp_blocked_"
      "v6";
  // One network added to a set with the flag, with the timeout of 60 s, that the set does not
  // hold.
  auto created = [](const std::string& set, const std::string& network) {
    return "create|element|bridge|vyn_firewall|" + set + "|{ " + network + " timeout 60s }";
  };
  struct Row {
    std::string name;
    bool sync;
    Strings cidrs;
    std::string ruleset;  // the check's output
    Status checkError;
    Strings calls;
    std::string error;
    // Internal is what a failed look must give. A set that lacks the flag is a Conflict instead,
    // because the ruleset was read and does not allow the request.
    ErrorKind kind = ErrorKind::Internal;
  };
  // Only sets that are to receive networks are judged, and all of those that lack the flag are
  // named in one message, before any change is run. With the table missing there are no flags to
  // judge, so the block goes on with a plain "add".
  const std::vector<Row> rows = {
      {"block in both sets",
       false,
       {"2001:db8::/32", "10.0.0.0/8"},
       both,
       {},
       {check, created("smtp_blocked_v4", "10.0.0.0/8"),
        created("smtp_blocked_v6", "2001:db8::/32")},
       ""},
      {"only the sets that receive networks count",
       false,
       {"2001:db8::/32"},
       v6Only,
       {},
       {check, created("smtp_blocked_v6", "2001:db8::/32")},
       ""},
      {"a set without the flag: nothing is changed",
       false,
       {"2001:db8::/32", "10.0.0.0/8"},
       v6Only,
       {},
       {check},
       lacks4,
       ErrorKind::Conflict},
      {"a sync names every set without the flag",
       true,
       {"2001:db8::/32", "10.0.0.0/8"},
       neither,
       {},
       {check},
       lacks4 + "; " + lacks6,
       ErrorKind::Conflict},
      {"sync",
       true,
       {"10.0.0.0/8", "2001:db8::/32"},
       both,
       {},
       {check, flushes +
                   "|;|add|element|bridge|vyn_firewall|smtp_blocked_v4|{ 10.0.0.0/8 timeout 60s }"
                   "|;|add|element|bridge|vyn_firewall|smtp_blocked_v6|{ 2001:db8::/32 timeout "
                   "60s }"},
       ""},
      {"an emptying sync needs no flag", true, {}, neither, {}, {flushes}, ""},
      // nft's own refusal then says what is wrong, as it would without a timeout.
      {"a missing table is left to the change",
       false,
       {"10.0.0.0/8"},
       R"({"nftables": []})",
       {},
       {check, "add|element|bridge|vyn_firewall|smtp_blocked_v4|{ 10.0.0.0/8 timeout 60s }"},
       ""},
      {"the check fails",
       false,
       {"10.0.0.0/8"},
       "Error: no\n",
       Error("exit status 1"),
       {check},
       "failed to read the sets' flags: Error: no - exit status 1"},
  };
  for (const Row& row : rows) {
    FakeNft fake;
    // An emptying sync does not look at the ruleset, so a listing queued for it would be taken as
    // the answer to the flush.
    if (!row.cidrs.empty()) fake.Reply(row.ruleset, row.checkError);
    Service service{fake.Factory()};
    Status err;
    if (row.sync) {
      // The 60 is the timeout in seconds, which the expected commands show as "timeout 60s" after
      // each network.
      Result<SyncCounts> got = Await(service.SyncBlocked(ListOf(row.cidrs), 60));
      if (!got) err = got.error();
    } else {
      Result<json::OptionalStrings> got = change(service, row.cidrs, false, 60);
      if (!got) err = got.error();
    }
    EXPECT_EQ(argsOf(fake), row.calls) << row.name;
    // An empty Status means success and has no message to read, so it is compared as an empty
    // text.
    EXPECT_EQ(err ? err->Message() : "", row.error) << row.name;
    if (err) {
      EXPECT_EQ(err->Kind(), row.kind) << row.name;
    }
  }
}

// The sets' flags are read once and kept: from the readiness check, a listing, or a look before
// a change that needs them, and again after any failed change, since the ruleset may have been
// loaded anew. A change with a timeout looks every time, so that its 409 is never stale.
TEST(Service, TheSetsFlagsAreKeptUntilAChangeFails) {
  const std::string check = "-j|-t|list|ruleset|bridge";
  const std::string v4 = "element|bridge|vyn_firewall|smtp_blocked_v4|{ 10.0.0.0/8 }";
  const std::string v6 = "element|bridge|vyn_firewall|smtp_blocked_v6|{ 2001:db8::/32 }";
  const std::string add4 = "add|" + v4, add6 = "add|" + v6;
  const std::string create4 = "create|" + v4, create6 = "create|" + v6;
  // Three commands in one transaction give a network a new timeout or none. The first add makes
  // sure that the delete finds it, the delete drops the old element with its timeout, and the last
  // add puts it in afresh; adding alone would leave a held element's timeout as it was.
  const std::string addAfresh4 = add4 + "|;|delete|" + v4 + "|;|" + add4;
  const std::string withFlag = R"(["interval", "timeout"])";
  // The name "s" matches neither set, so the flags in a listing must be credited to the set that
  // was asked for.
  auto setListing = [](std::string_view flags) {
    return R"({"nftables": [{"set": {"family": "bridge", "name": "s", "table": "vyn_firewall", )"
           R"("flags": )" +
           std::string(flags) + R"(, "elem": ["192.0.2.1"]}}]})";
  };
  const CommandResult refused{"Error: refused\n", Error("exit status 1")};
  enum Action { Ready, List, Block, BlockFor60, Unblock };
  struct Step {
    std::string name;
    Action action;
    Strings cidrs;
    std::vector<CommandResult> replies;
    Strings calls;
    std::string error;
  };
  // The steps share one service, so each depends on what the earlier ones left in its memory, and
  // they cannot be reordered. For example, the timed block learns that the IPv6 set lacks the flag
  // and is refused, yet the next step uses that knowledge to send a plain "add" without looking.
  // With the flag, an unblock adds before it deletes, in one run, so that a network which has
  // already expired does not make the delete fail.
  const std::vector<Step> steps = {
      {"nothing seen: the change looks first",
       Block,
       {"10.0.0.0/8"},
       {{structure(withFlag, withFlag), {}}},
       {check, create4},
       ""},
      {"seen: no look", Unblock, {"10.0.0.0/8"}, {}, {add4 + "|;|delete|" + v4}, ""},
      {"a timeout always looks",
       BlockFor60,
       {"2001:db8::/32"},
       {{structure(withFlag, R"(["interval"])"), {}}},
       {check},
       "set smtp_blocked_v6 lacks the timeout flag, so it cannot hold blocks that expire"},
      {"what it saw stays", Block, {"2001:db8::/32"}, {}, {add6}, ""},
      {"a failed change",
       Block,
       {"10.0.0.0/8"},
       {refused, refused},
       {create4, addAfresh4},
       "failed to add IPv4 elements: Error: refused - exit status 1"},
      {"forgets what was seen",
       Unblock,
       {"10.0.0.0/8"},
       {{structure(R"(["interval"])", withFlag), {}}},
       {check, "delete|" + v4},
       ""},
      {"the readiness check", Ready, {}, {{structure(withFlag, R"("interval")"), {}}}, {check}, ""},
      {"tells the flags", Block, {"2001:db8::/32", "10.0.0.0/8"}, {}, {create4, add6}, ""},
      {"a listing",
       List,
       {},
       {{setListing(R"(["interval"])"), {}}, {setListing(withFlag), {}}},
       {"-j|list|set|bridge|vyn_firewall|smtp_blocked_v4",
        "-j|list|set|bridge|vyn_firewall|smtp_blocked_v6"},
       ""},
      {"tells them too", Block, {"10.0.0.0/8", "2001:db8::/32"}, {}, {add4, create6}, ""},
      {"after a failed change",
       Unblock,
       {"2001:db8::/32"},
       {refused},
       {"add|" + v6 + "|;|delete|" + v6},
       "failed to remove IPv6 elements: Error: refused - exit status 1"},
      {"a failed look changes nothing",
       Block,
       {"2001:db8::/32"},
       {refused},
       {check},
       "failed to read the sets' flags: Error: refused - exit status 1"},
  };
  FakeNft fake;
  Service service{fake.Factory()};
  std::size_t done = 0;
  for (const Step& step : steps) {
    // Each step must use up exactly the replies queued for it, or a leftover would answer the
    // first run of the next step.
    for (const CommandResult& reply : step.replies) fake.Reply(reply.output, reply.error);
    Status err;
    if (step.action == Ready) {
      // The outcome of this step is not compared below; its one call is, and the commands of the
      // next step show which flags it stored.
      err = Await(service.CheckReady());
    } else if (step.action == List) {
      Result<json::OptionalStrings> got = Await(service.ListBlocked());
      if (!got) err = got.error();
    } else {
      Result<json::OptionalStrings> got =
          change(service, step.cidrs, step.action == Unblock,
                 step.action == BlockFor60 ? std::optional<std::int64_t>(60) : std::nullopt);
      if (!got) err = got.error();
    }
    Strings calls = argsOf(fake);
    // The fake keeps the calls of all steps, so only those after the count reached by the step
    // before are compared.
    EXPECT_EQ(Strings(calls.begin() + static_cast<std::ptrdiff_t>(done), calls.end()), step.calls)
        << step.name;
    done = calls.size();
    if (step.action != Ready) {
      EXPECT_EQ(err ? err->Message() : "", step.error) << step.name;
    }
  }
}

// Into a set with the timeout flag a block first tries "create", which nft refuses when the set
// holds one of the networks; only then the transaction that replaces their timeouts, whose
// answer is the block's. A create that did not run to a refusal is the answer itself.
TEST(Service, BlocksIntoSetsWithTheTimeoutFlagTryCreateFirst) {
  const std::string v4 = "element|bridge|vyn_firewall|smtp_blocked_v4|{ 10.0.0.0/8 }";
  const std::string create = "create|" + v4;
  const std::string afresh = "add|" + v4 + "|;|delete|" + v4 + "|;|add|" + v4;
  // The outcome Failed says that nft ran and exited with an error, which is what allows the second
  // run.
  const CommandResult refused{"Error: Could not process rule: File exists\n",
                              Error("exit status 1"), RunOutcome::Failed};
  const CommandResult overlaps{"Error: interval overlaps\n", Error("exit status 1"),
                               RunOutcome::Failed};
  // A killed run tells nothing about whether nft would have refused the networks, so its error is
  // the answer and no second command follows.
  const CommandResult killed{"", Error("signal: killed"), RunOutcome::Killed};
  struct Row {
    std::string name;
    std::vector<CommandResult> replies;
    Strings calls;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"none held: one run", {}, {create}, ""},
      {"one held: its timeout replaced", {refused}, {create, afresh}, ""},
      {"refused both times: the second run's diagnostic",
       {refused, overlaps},
       {create, afresh},
       "failed to add IPv4 elements: Error: interval overlaps - exit status 1"},
      {"killed: not run again",
       {killed},
       {create},
       "failed to add IPv4 elements:  - signal: killed"},
  };
  for (const Row& row : rows) {
    FakeNft fake;
    for (const CommandResult& reply : row.replies)
      fake.Reply(reply.output, reply.error, reply.outcome);
    Service service{fake.Factory()};
    // The flag is preset to true so that "create" is the first run; with the flag unknown, the
    // first queued reply would go to a look at the ruleset.
    service.Flags->Set(Family::IPv4, true);
    // A permanent block: one with a timeout would look at the flags first.
    Result<json::OptionalStrings> got = change(service, {"10.0.0.0/8"});
    EXPECT_EQ(argsOf(fake), row.calls) << row.name;
    // A Result converts to true on success, the reverse of a Status, so here the error branch is
    // the second one.
    EXPECT_EQ(got ? "" : got.error().Message(), row.error) << row.name;
  }
}

// The answer carries the time left, "expires", and not the full "timeout": 4 and not 9 for the
// second address. A bare element is permanent and has no time. Addresses gain /32 or /128, and the
// IPv4 entries come first.
TEST(Service, ListBlockedEntries) {
  FakeNft fake;
  fake.Reply(
      listing(R"(["192.0.2.1", {"elem": {"val": "192.0.2.2", "timeout": 9, "expires": 4}}])"));
  fake.Reply(listing(R"([{"elem": {"val": "2001:db8::1", "timeout": 9, "expires": 8}}])"));
  Service service{fake.Factory()};
  Result<OptionalEntries> got = Await(service.ListBlockedEntries());
  ASSERT_TRUE(got.ok()) << describe(got);
  EXPECT_EQ(got.value(),
            (std::vector<ListedEntry>{
                {"192.0.2.1/32", std::nullopt}, {"192.0.2.2/32", 4}, {"2001:db8::1/128", 8}}));
}

TEST(Service, ListBlocked) {
  struct Row {
    std::string name;
    std::vector<CommandResult> replies;
    // The number of nft runs expected: a listing of the IPv4 set that fails or cannot be read ends
    // the operation after 1, without asking for the IPv6 set.
    std::size_t runs;
    json::OptionalStrings result;
    std::string error;
  };
  // Two empty sets give an absent list and not an empty one. In the last row nft succeeds but
  // prints a warning before the JSON, and that alone makes the listing unreadable.
  const std::vector<Row> rows = {
      {"both empty", {{kEmptyListing, {}}, {kEmptyListing, {}}}, 2, std::nullopt, ""},
      {"IPv6 only", {{kEmptyListing, {}}, {listing(R"(["::1"])"), {}}}, 2, Strings{"::1/128"}, ""},
      {"IPv4 then IPv6",
       {{listing(R"(["192.0.2.1"])"), {}}, {listing(R"(["::1"])"), {}}},
       2,
       Strings{"192.0.2.1/32", "::1/128"},
       ""},
      {"first listing fails",
       {{"", Error(kNotFound)}},
       1,
       std::nullopt,
       "failed to list smtp_blocked_v4:  - " + kNotFound},
      {"second listing fails",
       {{kEmptyListing, {}}, {"Error: No such file or directory\n", Error("exit status 1")}},
       2,
       std::nullopt,
       "failed to list smtp_blocked_v6: Error: No such file or directory - exit status 1"},
      {"unreadable listing",
       {{"Warning: odd\n" + kEmptyListing, {}}},
       1,
       std::nullopt,
       "failed to list smtp_blocked_v4: failed to parse nft JSON: "},
  };
  for (const Row& row : rows) {
    FakeNft fake;
    for (const CommandResult& reply : row.replies) fake.Reply(reply.output, reply.error);
    Service service{fake.Factory()};
    Result<json::OptionalStrings> got = Await(service.ListBlocked());
    ASSERT_EQ(fake.Calls().size(), row.runs) << row.name;
    EXPECT_EQ(fake.Calls()[0].args.back(), "smtp_blocked_v4");
    if (row.runs > 1) {
      EXPECT_EQ(fake.Calls()[1].args.back(), "smtp_blocked_v6");
    }
    if (row.error.empty()) {
      ASSERT_TRUE(got.ok()) << row.name << ": " << describe(got);
      EXPECT_EQ(got.value(), row.result) << row.name;
    } else {
      ASSERT_FALSE(got.ok()) << row.name;
      // Only the start is compared, because the parse error goes on with details that the row does
      // not spell out.
      EXPECT_TRUE(got.error().Message().starts_with(row.error)) << got.error().Message();
    }
  }
}

TEST(Service, LongListSpreadsOverArgumentsOfOneRun) {
  const Strings networks = ipv4Networks(30000);  // about 480 KB of element list
  FakeNft fake;
  // Without the flag this is one plain "add", so the single call expected below is the change
  // itself.
  Service service = withoutTimeoutFlag(fake);
  Result<json::OptionalStrings> got = change(service, networks);
  ASSERT_TRUE(got.ok()) << describe(got);
  EXPECT_EQ(got.value(), networks);

  ASSERT_EQ(fake.Calls().size(), 1u);
  const FakeNft::Call& call = fake.Calls()[0];
  EXPECT_FALSE(call.input);
  // The first five arguments are the command words, so more than six in all means that the element
  // list was split into at least two.
  ASSERT_GT(call.args.size(), 6u);
  EXPECT_EQ(Strings(call.args.begin(), call.args.begin() + 5),
            words("add", "element", "smtp_blocked_v4"));
  // Linux refuses a single argument of more than 128 KiB, however much room the whole command line
  // still has.
  for (const std::string& arg : call.args) EXPECT_LT(arg.size(), 128u * 1024);
  // nft joins its arguments with spaces, so the pieces must give back the exact list when joined
  // that way; a cut in the middle of a network would show up here.
  EXPECT_EQ(join(call.args, 5, " "), elementList(networks));
}

TEST(Service, SyncTooLongForTheCommandLineGoesToStandardInput) {
  // Over the kernel's 6 MiB cap on arguments, whatever the stack limit.
  Strings networks = ipv4Networks(500000);
  // One IPv6 network among the IPv4 ones must be sorted out to its own set without disturbing the
  // order of the others.
  networks.insert(networks.begin() + 1000, "2001:db8::/32");
  FakeNft fake;
  Service service{fake.Factory()};
  Result<SyncCounts> got = Await(service.SyncBlocked(ListOf(networks)));
  ASSERT_TRUE(got.ok()) << describe(got);
  EXPECT_EQ(got->ipv4, 500000);
  EXPECT_EQ(got->ipv6, 1);

  ASSERT_EQ(fake.Calls().size(), 1u);
  const FakeNft::Call& call = fake.Calls()[0];
  // With "-f -" nft reads its commands from standard input, so the size of the script no longer
  // counts against the limit on arguments.
  EXPECT_EQ(call.args, (Strings{"-f", "-"}));
  ASSERT_TRUE(call.input);
  std::string script = *call.input;
  // The script may break lines after a comma, and where it does so is not fixed by this test. Each
  // ",\n" becomes ", " of the same length, so the rest of the script does not move during the
  // search.
  std::size_t at = 0;
  while ((at = script.find(",\n", at)) != std::string::npos) script.replace(at, 2, ", ");
  // The IPv6 network is taken out again, which leaves the list the IPv4 command must carry.
  networks.erase(networks.begin() + 1000);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both scripts, which are megabytes
  // long.
  EXPECT_TRUE(script ==
              "flush set bridge vyn_firewall smtp_blocked_v4\n"
              "flush set bridge vyn_firewall smtp_blocked_v6\n"
              "add element bridge vyn_firewall smtp_blocked_v4 " +
                  elementList(networks) +
                  "\n"
                  "add element bridge vyn_firewall smtp_blocked_v6 { 2001:db8::/32 }\n");
}

}  // namespace
}  // namespace vyn::firewall

namespace vyn::firewall {
namespace {

TEST(Service, AReasonGoesWithEachNetworkAndReachesHeldOnes) {
  const std::string v4 = "element|bridge|vyn_firewall|smtp_blocked_v4|{ 10.0.0.0/8";
  // Only the "create" and the last "add" carry the comment; the add and delete between them just
  // clear away the element that is held.
  const std::string kept = v4 + " comment \"spam run\" }";
  const CommandResult refused{"Error: Could not process rule: File exists\n",
                              Error("exit status 1"), RunOutcome::Failed};
  for (bool timeoutFlag : {false, true}) {
    FakeNft fake;
    // The refusal answers the "create" and stands for a network that is already in the set, which
    // brings on the second run. That one has no queued reply and succeeds.
    fake.Reply(refused.output, refused.error, refused.outcome);
    Service service{fake.Factory()};
    service.Flags->Set(Family::IPv4, timeoutFlag);
    const json::TextList list = ListOf({"10.0.0.0/8"});
    ASSERT_TRUE(Await(service.BlockSMTP(list, std::nullopt, "spam run")));
    // Without the timeout flag too, a held network is added afresh, or it would keep the
    // reason it had.
    EXPECT_EQ(argsOf(fake),
              (Strings{"create|" + kept, "add|" + v4 + " }|;|delete|" + v4 + " }|;|add|" + kept}))
        << timeoutFlag;
  }
}

TEST(Service, PlanSyncChecksTheVeryBatchAndChangesNothing) {
  const std::string held = listing(
      R"([{"prefix": {"addr": "10.0.0.0", "len": 8}}, {"prefix": {"addr": "10.1.0.0", "len": 16}}])");
  const json::TextList wanted =
      ListOf({"10.0.0.0/8", "10.0.0.1/8", "192.0.2.0/24", "2001:db8::/32"});
  const std::string sync =
      "flush|set|bridge|vyn_firewall|smtp_blocked_v4|;|flush|set|bridge|vyn_firewall|"
      "smtp_blocked_v6|;|add|element|bridge|vyn_firewall|smtp_blocked_v4|{ 10.0.0.0/8 comment "
      "\"r\", 10.0.0.1/8 comment \"r\", 192.0.2.0/24 comment \"r\" }|;|add|element|bridge|"
      "vyn_firewall|smtp_blocked_v6|{ 2001:db8::/32 comment \"r\" }";
  {
    FakeNft fake;
    fake.Reply(held);
    fake.Reply(kEmptyListing);
    Service service{fake.Factory()};
    Result<SyncPlan> plan = Await(service.PlanSync(wanted, std::nullopt, "r"));
    ASSERT_TRUE(plan) << plan.error().Message();
    EXPECT_EQ(plan->diff, (ReplacementDiff{.added = 2, .removed = 1, .kept = 1}));
    EXPECT_EQ(plan->current, (json::OptionalStrings{{"10.0.0.0/8", "10.1.0.0/16"}}));
    ASSERT_EQ(fake.Calls().size(), 3u);
    // The option -c makes nft check the commands without applying them. What follows it must equal
    // the arguments of the real sync word for word, or the check would vouch for a different
    // batch.
    EXPECT_EQ(argsOf(fake)[2], "-c|" + sync);
  }
  {
    // nft's refusal answers as the replacement's would.
    FakeNft fake;
    fake.Reply(held);
    fake.Reply(kEmptyListing);
    // The two listings use up the first two replies, so this one goes to the check run.
    fake.Reply("Error: interval overlaps\n", Error("exit status 1"), RunOutcome::Failed);
    Service service{fake.Factory()};
    Result<SyncPlan> plan = Await(service.PlanSync(wanted, std::nullopt, "r"));
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().Message(),
              "failed to sync sets: Error: interval overlaps - exit status 1");
  }
}

TEST(ReplacementDiff, CountsNetworksNotTexts) {
  struct Row {
    json::OptionalStrings current;
    Strings wanted;
    ReplacementDiff want;
  };
  const Row rows[] = {
      {std::nullopt, {}, {}},
      {std::nullopt, {"10.0.0.0/8", "10.9.9.9/8", "::ffff:10.0.0.0/104"}, {.added = 1}},
      {json::OptionalStrings{{"10.0.0.0/8", "2001:db8::/32"}}, {}, {.removed = 2}},
      {json::OptionalStrings{{"10.0.0.0/8", "2001:db8::/32", "192.0.2.0/24"}},
       {"2001:db8:0:0::/32", "10.0.0.0/9", "192.0.2.0/24"},
       {.added = 1, .removed = 1, .kept = 2}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(DiffReplacement(row.current, ListOf(row.wanted)), row.want)
        << join(row.wanted, 0, ",");
  }
}

}  // namespace
}  // namespace vyn::firewall
