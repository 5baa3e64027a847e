/*
 * Checks how lists of networks are turned into input for nft. BuildInvocation writes commands as
 * arguments while they fit the given ArgLimits and otherwise as a script for standard input, so
 * several tests build the same commands under wide and tight limits and expect the same text.
 * ElementCommands chooses the commands for one change to a set, and LaterRepeats marks texts
 * naming a network named earlier. An ElementList points at its TextList, so each test keeps that
 * list in a local that outlives the call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firewall/nft_batch.hpp"
#include "unit/firewall/lists.hpp"

namespace vyn::firewall::detail {
namespace {

using Strings = std::vector<std::string>;
using testing::ListOf;

// Starting at `from` lets callers skip the five command words and compare the element list alone;
// past the end the result is empty.
std::string join(const Strings& parts, std::size_t from, const std::string& separator) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (i > from) out += separator;
    out += parts[i];
  }
  return out;
}

// The script with its continuation lines folded back: one line per command.
Strings commandLines(std::string script) {
  Strings lines;
  // The replacement is as long as what it replaces and no longer matches, so the search can resume
  // at the same offset without looping.
  std::size_t at = 0;
  while ((at = script.find(",\n", at)) != std::string::npos) script.replace(at, 2, ", ");
  std::size_t begin = 0, end;
  while ((end = script.find('\n', begin)) != std::string::npos) {
    lines.push_back(script.substr(begin, end - begin));
    begin = end + 1;
  }
  // Text after the last line feed would not be in `lines`; without this check it would go
  // unnoticed.
  EXPECT_EQ(begin, script.size()) << "the script ends with a line feed";
  return lines;
}

TEST(BuildInvocation, SplitsElementListsAtSeparatorsWithinTheArgumentLimit) {
  const Strings texts = {"10.0.0.0/8", "192.0.2.1/32", "1.2.3.4/5", "2001:db8::/32",
                         "::/0",       "10.0.0.0/8",   "3.3.3.3/3", "::ffff:192.0.2.0/120"};
  const json::TextList list = ListOf(texts);
  const std::string full = "{ " + join(texts, 0, ", ") + " }";
  for (std::size_t limit = 24; limit <= full.size() + 1; ++limit) {
    NftInvocation got = BuildInvocation(
        {{{"add", "element", "bridge", "t", "s"}, ElementList{&list}}}, ArgLimits{limit, 1 << 20});
    ASSERT_FALSE(got.input) << limit;
    ASSERT_GE(got.args.size(), 6u);
    EXPECT_EQ(join(got.args, 0, " ").substr(0, 21), "add element bridge t ");
    for (const std::string& arg : got.args) EXPECT_LE(arg.size(), limit) << arg;
    // Joining with single spaces must give back the unsplit list, so a cut may only fall at a
    // space; one inside a text would show up as an extra space.
    EXPECT_EQ(join(got.args, 5, " "), full) << limit;
    // Six arguments mean the list was left whole, which must happen exactly when it fits, the case
    // limit == full.size() included.
    EXPECT_EQ(got.args.size() == 6, full.size() <= limit) << limit;
  }
}

// nft reads a prefix length with a leading zero as octal: "10.0.0.0/010" would block 10.0.0.0/8.
TEST(BuildInvocation, PrefixLengthsReachNftWithoutLeadingZeros) {
  // The last two carry a timeout of their own, as a restore gives them.
  const Strings texts = {"10.0.0.0/010",          "10.0.0.0/0000000032",    "::/000",
                         "2001:db8::/0",          "192.0.2.1/24",           "::ffff:192.0.2.0/0120",
                         "0.0.0.0/00 timeout 5s", "10.0.0.0/08 timeout 60s"};
  const json::TextList list = ListOf(texts);
  const std::string want =
      "{ 10.0.0.0/10, 10.0.0.0/32, ::/0, 2001:db8::/0, 192.0.2.1/24, ::ffff:192.0.2.0/120, "
      "0.0.0.0/0 timeout 5s, 10.0.0.0/8 timeout 60s }";
  NftInvocation args = BuildInvocation(
      {{{"add", "element", "bridge", "t", "s"}, ElementList{&list}}}, ArgLimits{1 << 16, 1 << 20});
  EXPECT_EQ(join(args.args, 5, " "), want);
  NftInvocation script = BuildInvocation(
      {{{"add", "element", "bridge", "t", "s"}, ElementList{&list}}}, ArgLimits{16, 1 << 20});
  ASSERT_TRUE(script.input);
  EXPECT_EQ(process::ReadAll(*script.input), "add element bridge t s " + want + "\n");
}

TEST(BuildInvocation, ASuffixFollowsEveryElementInBothForms) {
  const Strings texts = {"10.0.0.0/08", "2001:db8::/32", "192.0.2.1/32"};
  const json::TextList list = ListOf(texts);
  // One family per text, by position. The list below takes IPv4 only, so the second text must
  // vanish along with its separator.
  const std::vector<Family> families = {Family::IPv4, Family::IPv6, Family::IPv4};
  const std::vector<NftCommand> commands = {
      {{"add", "element", "bridge", "t", "s"},
       ElementList{&list, families, Family::IPv4, " timeout 60s"}}};
  const std::string want = "{ 10.0.0.0/8 timeout 60s, 192.0.2.1/32 timeout 60s }";
  EXPECT_EQ(join(BuildInvocation(commands, ArgLimits{1 << 16, 1 << 20}).args, 5, " "), want);
  // Split across arguments, a suffix stays with its text.
  NftInvocation split = BuildInvocation(commands, ArgLimits{30, 1 << 20});
  // With suffix and braces the longest text needs 28 characters (12 + 12 + 4), so a limit of 30
  // still permits a split, while 16 below does not.
  ASSERT_FALSE(split.input);
  EXPECT_EQ(join(split.args, 5, " "), want);
  NftInvocation script = BuildInvocation(commands, ArgLimits{16, 1 << 20});
  ASSERT_TRUE(script.input);
  EXPECT_EQ(process::ReadAll(*script.input), "add element bridge t s " + want + "\n");
}

TEST(BuildInvocation, SeparatesCommandsAndFallsBackToStandardInput) {
  const Strings texts = {"10.0.0.0/8", "2001:db8::/32", "192.0.2.1/32"};
  const json::TextList list = ListOf(texts);
  const std::vector<Family> families = {Family::IPv4, Family::IPv6, Family::IPv4};
  const std::vector<NftCommand> commands = {
      {{"flush", "set", "bridge", "t", "a"}, std::nullopt},
      {{"flush", "set", "bridge", "t", "b"}, std::nullopt},
      {{"add", "element", "bridge", "t", "a"}, ElementList{&list, families, Family::IPv4}},
      {{"add", "element", "bridge", "t", "b"}, ElementList{&list, families, Family::IPv6}},
  };
  const Strings lines = {"flush set bridge t a", "flush set bridge t b",
                         "add element bridge t a { 10.0.0.0/8, 192.0.2.1/32 }",
                         "add element bridge t b { 2001:db8::/32 }"};

  NftInvocation argv = BuildInvocation(commands, ArgLimits{1000, 1 << 20});
  EXPECT_FALSE(argv.input);
  // Each ";" is an argument of its own between two commands, with none after the last.
  EXPECT_EQ(argv.args, (Strings{"flush",
                                "set",
                                "bridge",
                                "t",
                                "a",
                                ";",
                                "flush",
                                "set",
                                "bridge",
                                "t",
                                "b",
                                ";",
                                "add",
                                "element",
                                "bridge",
                                "t",
                                "a",
                                "{ 10.0.0.0/8, 192.0.2.1/32 }",
                                ";",
                                "add",
                                "element",
                                "bridge",
                                "t",
                                "b",
                                "{ 2001:db8::/32 }"}));

  // Too little room for the whole command line, or one text too long for any argument.
  for (ArgLimits limits : {ArgLimits{1000, 200}, ArgLimits{14, 1 << 20}}) {
    // Joined by spaces, the words above make 140 characters, so a total of 200 is too little only
    // because more than their text is counted. In the second case 2001:db8::/32 takes 13 of the 14
    // characters by itself.
    NftInvocation script = BuildInvocation(commands, limits);
    EXPECT_EQ(script.args, (Strings{"-f", "-"}));
    ASSERT_TRUE(script.input);
    EXPECT_EQ(commandLines(process::ReadAll(*script.input)), lines);
  }
}

// Each command as nft reads it, in both forms of the run.
void expectCommands(const std::vector<NftCommand>& commands, const Strings& lines,
                    const std::string& name) {
  // The wide total keeps the commands as arguments and the total of 100 below forces the script,
  // so both forms are held to the same lines.
  NftInvocation argv = BuildInvocation(commands, ArgLimits{1000, 1 << 20});
  EXPECT_FALSE(argv.input) << name;
  EXPECT_EQ(join(argv.args, 0, " "), join(lines, 0, " ; ")) << name;
  NftInvocation script = BuildInvocation(commands, ArgLimits{1000, 100});
  ASSERT_TRUE(script.input) << name;
  EXPECT_EQ(commandLines(process::ReadAll(*script.input)), lines) << name;
}

TEST(ElementCommands, ASetWithTheTimeoutFlagGetsEachNetworkAfresh) {
  const Strings texts = {"10.0.0.0/08", "2001:db8::/32", "192.0.2.1/32", "10.0.0.0/8"};
  const json::TextList list = ListOf(texts);
  const std::vector<Family> families = {Family::IPv4, Family::IPv6, Family::IPv4, Family::IPv4};
  const std::string add = "add element bridge t s ", del = "delete element bridge t s ";
  const std::string all = "{ 10.0.0.0/8, 192.0.2.1/32, 10.0.0.0/8 }";
  const std::string expiring =
      "{ 10.0.0.0/8 timeout 60s, 192.0.2.1/32 timeout 60s, 10.0.0.0/8 "
      "timeout 60s }";
  struct Row {
    std::string name;
    ElementChange change;
    bool timeoutFlag;
    std::string suffix;
    Strings lines;
  };
  // With the flag, the first add makes sure each network is present, so the delete cannot fail on
  // an absent one. The delete drops it with any old timeout, and the last add puts it back with
  // the new timeout or none, which is why only that add carries the suffix. A removal stops after
  // the delete.
  const std::vector<Row> rows = {
      {"no flag: the one add, repeats and all",
       ElementChange::Add,
       false,
       " timeout 60s",
       {add + expiring}},
      {"no flag: the one delete", ElementChange::Delete, false, "", {del + all}},
      // nft refuses to delete one element twice in a command.
      {"flag: a permanent add",
       ElementChange::Add,
       true,
       "",
       {add + all, del + "{ 10.0.0.0/8, 192.0.2.1/32 }", add + all}},
      {"flag: the timeout in the last add alone",
       ElementChange::Add,
       true,
       " timeout 60s",
       {add + all, del + "{ 10.0.0.0/8, 192.0.2.1/32 }", add + expiring}},
      {"flag: a delete",
       ElementChange::Delete,
       true,
       "",
       {add + all, del + "{ 10.0.0.0/8, 192.0.2.1/32 }"}},
  };
  for (const Row& row : rows) {
    expectCommands(
        ElementCommands(row.change, {"bridge", "t", "s"},
                        ElementList{&list, families, Family::IPv4, row.suffix}, row.timeoutFlag),
        row.lines, row.name);
  }
}

// Texts that a set stores as one element; another text of the list between them does not
// matter, nor one of the other family.
TEST(LaterRepeats, MarksTextsThatNameAnElementNamedBefore) {
  struct Row {
    Strings texts;
    std::vector<bool> later;  // empty: none
  };
  const std::vector<Row> rows = {
      {{"10.0.0.0/8", "10.0.0.0/9", "192.0.2.0/24"}, {}},
      {{"10.0.0.0/8", "192.0.2.0/24", "10.0.0.0/8"}, {false, false, true}},
      {{"10.0.0.0/8", "10.0.0.0/008", "10.1.2.3/8"}, {false, true, true}},
      {{"10.255.0.0/9", "10.128.0.0/9", "10.127.0.0/9"}, {false, true, false}},
      {{"192.0.2.1/32", "192.0.2.0/31", "192.0.2.1/31"}, {false, false, true}},
      {{"0.0.0.0/0", "255.255.255.255/0", "::/0", "::1/0"}, {false, true, false, true}},
      {{"2001:DB8::/32", "2001:db8:0:0:0:0:0:0/32", "2001:db8:ffff::1/32", "2001:db8::/33"},
       {false, true, true, false}},
      {{"192.0.2.0/24", "::ffff:192.0.2.0/120"}, {false, true}},
      {{"192.0.2.0/24", "::192.0.2.0/120"}, {}},
  };
  for (const Row& row : rows) {
    const json::TextList list = ListOf(row.texts);
    EXPECT_EQ(LaterRepeats(ElementList{&list}), row.later) << join(row.texts, 0, ", ");
  }
  // Only the texts the list takes count.
  const json::TextList list =
      ListOf({"10.0.0.0/8", "2001:db8::/32", "10.0.0.0/8", "2001:db8::/32"});
  const std::vector<Family> families = {Family::IPv4, Family::IPv6, Family::IPv4, Family::IPv6};
  EXPECT_EQ(LaterRepeats(ElementList{&list, families, Family::IPv6}),
            (std::vector<bool>{false, false, false, true}));
}

// A script of hundreds of megabytes is made as nft reads it, a piece at a time, and its element
// lists are broken into short lines.
TEST(BuildInvocation, MakesLongScriptsPieceByPieceInShortLines) {
  Strings texts;
  // These are 250 distinct networks, 800 times each, and all 200000 texts must reach the script.
  // With their separators they come to about 2.9 million bytes, more than the 2 MiB allowed for
  // one piece below.
  for (int i = 0; i < 200000; ++i) texts.push_back("10." + std::to_string(i % 250) + ".0.0/16");
  const json::TextList list = ListOf(texts);
  NftInvocation got = BuildInvocation(
      {{{"add", "element", "bridge", "t", "s"}, ElementList{&list}}}, ArgLimits{1000, 1000});
  ASSERT_TRUE(got.input);
  std::string script;
  std::size_t pieces = 0, largest = 0;
  // An empty piece means the end, so an empty one in the middle would cut the script short and
  // fail the comparison below.
  for (std::string_view piece = got.input->Next(); !piece.empty(); piece = got.input->Next()) {
    script += piece;
    ++pieces;
    largest = std::max(largest, piece.size());
  }
  EXPECT_GT(pieces, 2u);
  EXPECT_LT(largest, 2u << 20);
  EXPECT_EQ(commandLines(script),
            Strings{"add element bridge t s { " + join(texts, 0, ", ") + " }"});
  // Measured on the raw script, since commandLines folds the whole list into one line.
  std::size_t begin = 0, end, longest = 0;
  while ((end = script.find('\n', begin)) != std::string::npos) {
    longest = std::max(longest, end - begin);
    begin = end + 1;
  }
  EXPECT_LT(longest, 8192u);
}

}  // namespace
}  // namespace vyn::firewall::detail
