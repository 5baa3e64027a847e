/*
 * Checks looking up one address in the IPv4 and IPv6 block sets, from its text to the answer. The
 * first tests take the two pure steps alone: turning text into a family and canonical address, and
 * finding the network that holds it in nft's printed output. The later ones run a whole lookup
 * through Service, with nft replaced by scripted replies and, where ElementQuery is assigned, the
 * kernel replaced by a model computed from a list of elements. Replies and ElementQuery have to be
 * in place before Lookup is called. An observer records the name of each nft run, so the tests pin
 * which sources were asked and in what order as well as the result.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "firewall/lookup.hpp"
#include "firewall/service.hpp"
#include "firewall/set_element_query.hpp"
#include "unit/await.hpp"
#include "unit/firewall/fake_nft.hpp"

namespace vyn::firewall {
namespace {

using testing::Await;
using testing::FakeNft;
using Strings = std::vector<std::string>;

TEST(ParseLookupAddress, TakesOneAddressInItsCanonicalText) {
  struct Row {
    std::string text;
    std::optional<Family> family;  // nothing: refused
    // Left empty in refused rows, where the loop moves on before it would be compared.
    std::string canonical;
  } rows[] = {
      {"192.0.2.1", Family::IPv4, "192.0.2.1"},
      {"0.0.0.0", Family::IPv4, "0.0.0.0"},
      {"2001:DB8:0:0::1", Family::IPv6, "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", Family::IPv6, "2001:db8::1:0:0:1"},
      {"::1", Family::IPv6, "::1"},
      {"::", Family::IPv6, "::"},
      {"64:ff9b::192.0.2.1", Family::IPv6, "64:ff9b::c000:201"},
      // IPv4-mapped addresses name IPv4 hosts, which only the IPv4 set holds.
      {"::ffff:10.1.2.3", Family::IPv4, "10.1.2.3"},
      {"::FFFF:a01:203", Family::IPv4, "10.1.2.3"},
      {"0:0:0:0:0:ffff:10.1.2.3", Family::IPv4, "10.1.2.3"},
      {"", std::nullopt, ""},
      {"10.0.0.0/8", std::nullopt, ""},
      {"2001:db8::/32", std::nullopt, ""},
      {"::ffff:10.1.2.3/128", std::nullopt, ""},
      {"999.1.1.1", std::nullopt, ""},
      {"010.1.1.1", std::nullopt, ""},
      {"10.1.2", std::nullopt, ""},
      {"1:2:3:4:5:6:7:8:9", std::nullopt, ""},
      {"fe80::1%eth0", std::nullopt, ""},
      {" 10.1.2.3", std::nullopt, ""},
      {"10.1.2.3 ", std::nullopt, ""},
      {"abc", std::nullopt, ""},
  };
  for (const Row& row : rows) {
    std::optional<LookupAddress> got = ParseLookupAddress(row.text);
    // Has to be an ASSERT: past this point a parsed address implies that row.family holds a value,
    // which the dereference below relies on.
    ASSERT_EQ(got.has_value(), row.family.has_value()) << "'" << row.text << "'";
    if (!got) continue;
    EXPECT_EQ(got->family, *row.family) << row.text;
    EXPECT_EQ(got->text, row.canonical) << row.text;
  }
}

// The set as nft 1.0.6 prints it for "get element", with the given element list.
std::string printed(const std::string& elements, const std::string& set = "smtp_blocked_v4",
                    const std::string& type = "ipv4_addr") {
  // The element list is pasted in unchecked, so a row can supply ranges, quoted comments, line
  // breaks or plain junk. The set's name and type have to be passed together for IPv6, since both
  // default to the IPv4 ones.
  return "table bridge vyn_firewall {\n\tset " + set + " {\n\t\ttype " + type +
         "\n\t\tflags interval,timeout\n\t\telements = { " + elements + " }\n\t}\n}\n";
}

// These two build the address directly, without ParseLookupAddress, so the text given must already
// be canonical: it is expected unchanged in the nft command and in error messages.
LookupAddress v4(const std::string& text) { return {Family::IPv4, text}; }
LookupAddress v6(const std::string& text) { return {Family::IPv6, text}; }

// Shared by two levels: ReadLookupAnswer returns it bare, and Service::Lookup puts "failed to look
// up" and the address in front of it.
const std::string kUnread = "nft's answer names no network that holds the address";

TEST(ReadLookupAnswer, FindsTheNetworkThatHoldsTheAddress) {
  struct Row {
    std::string name;
    // The row that is cut short keeps 90 characters, which ends inside the word "timeout" of the
    // flags line. The element list is therefore gone altogether, not merely left unclosed.
    std::string output;
    LookupAddress address;
    std::optional<std::string> cidr;  // nothing: the error
    // The element's quoted comment without its quotes. Commas and braces within the quotes are
    // part of the text, so the reader must not split elements or end the list at them.
    std::optional<std::string> reason;
  } rows[] = {
      {"a network", printed("10.0.0.0/8"), v4("10.1.2.3"), "10.0.0.0/8", {}},
      {"an IPv6 network",
       printed("2001:db8:1::/48", "smtp_blocked_v6", "ipv6_addr"),
       v6("2001:db8:1:ffff::5"),
       "2001:db8:1::/48",
       {}},
      {"a bare IPv4 address", printed("192.0.2.7"), v4("192.0.2.7"), "192.0.2.7/32", {}},
      {"a bare IPv6 address",
       printed("2001:db8::7", "smtp_blocked_v6", "ipv6_addr"),
       v6("2001:db8::7"),
       "2001:db8::7/128",
       {}},
      {"a range: the listing's block that holds the address",
       printed("10.0.0.1-10.0.0.9"),
       v4("10.0.0.5"),
       "10.0.0.4/30",
       {}},
      {"the range's last block", printed("10.0.0.1-10.0.0.9"), v4("10.0.0.9"), "10.0.0.8/31", {}},
      {"an IPv6 range",
       printed("2001:db8::-2001:db8::ff", "smtp_blocked_v6", "ipv6_addr"),
       v6("2001:db8::80"),
       "2001:db8::/120",
       {}},
      {"newer nft: timeout, expires and comment after the network",
       printed(R"(10.0.0.0/8 timeout 1m40s expires 1m39s comment "x")"), v4("10.1.2.3"),
       "10.0.0.0/8", "x"},
      {"a comment with blanks, commas and braces",
       printed(R"(10.0.0.0/8 comment "spam, from {abuse} desk")"), v4("10.1.2.3"), "10.0.0.0/8",
       "spam, from {abuse} desk"},
      {"counters and no comment",
       printed("10.0.0.0/8 counter packets 3 bytes 180"),
       v4("10.1.2.3"),
       "10.0.0.0/8",
       {}},
      {"the element that holds it among others",
       printed("192.0.2.0/24, 10.0.0.0/8"),
       v4("10.1.2.3"),
       "10.0.0.0/8",
       {}},
      {"elements over several lines",
       printed("192.0.2.0/24,\n\t\t\t     10.0.0.0/8"),
       v4("10.1.2.3"),
       "10.0.0.0/8",
       {}},
      {"nothing holds it", printed("10.0.0.0/8"), v4("11.0.0.1"), {}, {}},
      {"an IPv4 network does not hold an IPv6 address", printed("0.0.0.0/0"), v6("::1"), {}, {}},
      {"no element list", "table bridge vyn_firewall {\n}\n", v4("10.1.2.3"), {}, {}},
      {"cut short", printed("10.0.0.0/8").substr(0, 90), v4("10.1.2.3"), {}, {}},
      {"no output", "", v4("10.1.2.3"), {}, {}},
      {"an element that is no network", printed("bogus"), v4("10.1.2.3"), {}, {}},
  };
  for (const Row& row : rows) {
    Result<LookupAnswer> got = ReadLookupAnswer(row.output, row.address);
    // No list, a truncated list, an element that is no network and a list that misses the address
    // all give the same error. An unreadable answer must not pass for "not blocked".
    if (!row.cidr) {
      ASSERT_FALSE(got.ok()) << row.name;
      EXPECT_EQ(got.error().Message(), kUnread) << row.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << row.name << ": " << got.error().Message();
    // The whole answer is compared, and its middle field, the seconds left, is expected to be
    // absent even in the row where nft prints "expires 1m39s". Filling it from nft's text would
    // fail here.
    EXPECT_EQ(*got, (LookupAnswer{row.cidr, std::nullopt, row.reason})) << row.name;
  }
}

// The structure listing of the bridge family: the table unless noTable, and the sets given as
// name and type.
std::string structure(const std::vector<std::pair<std::string, std::string>>& sets,
                      bool noTable = false) {
  std::string out = R"({"nftables": [{"metainfo": {"version": "1.0.6"}})";
  if (!noTable) out += R"(, {"table": {"family": "bridge", "name": "vyn_firewall"}})";
  // Each entry brings its own leading comma after the metainfo object, so the JSON stays valid
  // with no table and no sets.
  for (const auto& [name, type] : sets) {
    out += R"(, {"set": {"family": "bridge", "name": ")" + name +
           R"(", "table": "vyn_firewall", "type": ")" + type +
           R"(", "flags": ["interval", "timeout"]}})";
  }
  return out + "]}\n";
}
// The healthy ruleset. With it, a refused "get element" can only mean that the address is in no
// element.
const std::string kBothSets =
    structure({{"smtp_blocked_v4", "ipv4_addr"}, {"smtp_blocked_v6", "ipv6_addr"}});

// Keeps the operation names in the order the runs were reported and drops outcome and duration. It
// is shared with the Service, so the test can still read it after the lookup.
class Operations : public RunObserver {
 public:
  void Ran(std::string_view operation, RunOutcome, double) override {
    // Stores a copy, as the view need not outlive the call.
    told.emplace_back(operation);
  }
  void SetSize(std::string_view, std::int64_t) override {}
  Strings told;
};

// A successful "get element" is enough by itself. A run that failed is followed by a listing of
// the ruleset, which decides between not blocked and an error. A run that was killed or could not
// start gets no second run and reports its own error.
TEST(ServiceLookup, OneRunWhenFoundAndALookAtTheRulesetWhenRefused) {
  const std::string get4 = "get element bridge vyn_firewall smtp_blocked_v4 { 10.1.2.3 }";
  const std::string get6 = "get element bridge vyn_firewall smtp_blocked_v6 { 2001:db8::1 }";
  const std::string check = "-j -t list ruleset bridge";
  // The same refusal serves the rows for a missing element, a missing set and a missing table, so
  // its text cannot tell them apart and the listing has to.
  const CommandResult noSuchFile{
      "Error: Could not process rule: No such file or directory\n" + get4 + "\n^^^^\n",
      Error("exit status 1"), RunOutcome::Failed};
  const std::string notFound = R"(exec: "nft": executable file not found in $PATH)";
  struct Row {
    std::string name;
    LookupAddress address;
    // One reply for each run, in order: first the answer to "get element", then, where there is a
    // second run, the ruleset listing.
    std::vector<CommandResult> replies;
    Strings calls;
    std::optional<std::string> cidr;  // with error empty: blocked, or not when absent
    // The message joins the run's output, stripped of its final newline, and its error with " - ".
    // With empty output that leaves two blanks after the colon, as in the rows for a missing nft
    // and a cancelled client.
    std::string error;
    // The kind has to survive the added "failed to look up" prefix, so that a cancelled lookup can
    // still be told from an internal failure.
    ErrorKind kind = ErrorKind::Internal;
  } rows[] = {
      {"found", v4("10.1.2.3"), {{printed("10.0.0.0/8"), {}}}, {get4}, "10.0.0.0/8", ""},
      {"an IPv6 address asks the IPv6 set",
       v6("2001:db8::1"),
       {{printed("2001:db8::/32", "smtp_blocked_v6", "ipv6_addr"), {}}},
       {get6},
       "2001:db8::/32",
       ""},
      {"refused, with the table and the set in place: not blocked",
       v4("10.1.2.3"),
       {noSuchFile, {kBothSets, {}}},
       {get4, check},
       {},
       ""},
      {"the other family's set missing does not matter",
       v4("10.1.2.3"),
       {noSuchFile, {structure({{"smtp_blocked_v4", "ipv4_addr"}}), {}}},
       {get4, check},
       {},
       ""},
      {"no table",
       v4("10.1.2.3"),
       {noSuchFile, {structure({}, true), {}}},
       {get4, check},
       {},
       "failed to look up 10.1.2.3: table bridge vyn_firewall is missing"},
      {"no set",
       v6("2001:db8::1"),
       {noSuchFile, {structure({{"smtp_blocked_v4", "ipv4_addr"}}), {}}},
       {get6, check},
       {},
       "failed to look up 2001:db8::1: set smtp_blocked_v6 is missing"},
      {"a set of the other type",
       v4("10.1.2.3"),
       {noSuchFile,
        {structure({{"smtp_blocked_v4", "ipv6_addr"}, {"smtp_blocked_v6", "ipv6_addr"}}), {}}},
       {get4, check},
       {},
       "failed to look up 10.1.2.3: set smtp_blocked_v4 has type ipv6_addr, not ipv4_addr"},
      {"a ruleset listing that cannot be read",
       v4("10.1.2.3"),
       {noSuchFile, {"garbage", {}}},
       {get4, check},
       {},
       "failed to look up 10.1.2.3: nft's listing of the ruleset could not be read"},
      {"the look at the ruleset fails",
       v4("10.1.2.3"),
       {noSuchFile, {"Error: denied\n", Error("exit status 1"), RunOutcome::Failed}},
       {get4, check},
       {},
       "failed to look up 10.1.2.3: failed to read the ruleset: Error: denied - exit status 1"},
      {"killed: no look, the run's own error",
       v4("10.1.2.3"),
       {{"cut short", Error("signal: killed"), RunOutcome::Killed}},
       {get4},
       {},
       "failed to look up 10.1.2.3: cut short - signal: killed"},
      {"no nft",
       v4("10.1.2.3"),
       {{"", Error(notFound), RunOutcome::NotFound}},
       {get4},
       {},
       "failed to look up 10.1.2.3:  - " + notFound},
      {"the client went away",
       v4("10.1.2.3"),
       {{"", Error("cancelled: signal: killed", ErrorKind::Cancelled), RunOutcome::Killed}},
       {get4},
       {},
       "failed to look up 10.1.2.3:  - cancelled: signal: killed",
       ErrorKind::Cancelled},
      {"found, but nothing printed holds the address",
       v4("10.1.2.3"),
       {{printed("192.0.2.0/24"), {}}},
       {get4},
       {},
       "failed to look up 10.1.2.3: " + kUnread},
  };
  for (const Row& row : rows) {
    FakeNft fake;
    for (const CommandResult& reply : row.replies)
      fake.Reply(reply.output, reply.error, reply.outcome);
    auto operations = std::make_shared<Operations>();
    Service service{fake.Factory(), operations};
    Result<LookupAnswer> got = Await(service.Lookup(row.address));

    Strings calls;
    for (const FakeNft::Call& call : fake.Calls()) {
      std::string line;
      // Arguments are joined by single blanks for comparison, so this checks the command's words
      // and not how they were divided into arguments.
      for (const std::string& arg : call.args) line += (line.empty() ? "" : " ") + arg;
      calls.push_back(line);
      // The command travels entirely in the arguments, with nothing on standard input.
      EXPECT_FALSE(call.input) << row.name;
    }
    EXPECT_EQ(calls, row.calls) << row.name;
    Strings expectedOperations{"lookup"};
    // The second run is reported under its own name, so failed lookups and ruleset checks can be
    // counted apart.
    if (row.calls.size() > 1) expectedOperations.push_back("check");
    EXPECT_EQ(operations->told, expectedOperations) << row.name;

    if (!row.error.empty()) {
      ASSERT_FALSE(got.ok()) << row.name;
      EXPECT_EQ(got.error().Message(), row.error) << row.name;
      EXPECT_EQ(got.error().Kind(), row.kind) << row.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << row.name << ": " << got.error().Message();
    // When both sides are absent, the lookup succeeded and the address is not blocked; that is a
    // result, not an error.
    EXPECT_EQ(got->cidr, row.cidr) << row.name;
  }
}

// --- The kernel asked directly ------------------------------------------------------------

using U128 = unsigned __int128;

// An element of an interval set: "a/n", "a-b" or an address, and what its START carries.
struct Element {
  std::string network;
  // Timeout and expiration are in milliseconds here, while the answer gives whole seconds.
  std::optional<std::int64_t> timeoutMs = {};
  std::optional<std::int64_t> expirationMs = {};
  std::optional<std::string> comment = {};
};

// The kernel's answers to element queries as 6.18 gives them, for sets that hold these
// elements: START finds the interval that holds the key. END finds first an END at the key
// itself, even where the key also starts an interval, else the END of the interval that holds
// the key, of which one that runs to the last address has none.
ElementQueryFunc kernel(std::vector<Element> elements) {
  // Both ends are inclusive, so an interval that reaches the last address can be held without a
  // value one past the top of the range.
  struct Interval {
    Family family;
    U128 first, last;
    Element element;
  };
  std::vector<Interval> intervals;
  auto value = [](const std::string& text, Family* family) {
    unsigned char bytes[16];
    const bool v4 = inet_pton(AF_INET, text.c_str(), bytes) == 1;
    EXPECT_TRUE(v4 || inet_pton(AF_INET6, text.c_str(), bytes) == 1) << text;
    *family = v4 ? Family::IPv4 : Family::IPv6;
    U128 v = 0;
    for (int i = 0; i < (v4 ? 4 : 16); ++i) v = v << 8 | bytes[i];
    return v;
  };
  for (Element& e : elements) {
    Interval in{Family::IPv4, 0, 0, e};
    // npos is the largest size_t, so the smaller of the two is the separator that exists, or the
    // end of the string for a bare address.
    const std::size_t slash = e.network.find('/'), dash = e.network.find('-');
    in.first = value(e.network.substr(0, std::min(slash, dash)), &in.family);
    const int bits = in.family == Family::IPv4 ? 32 : 128;
    in.last = in.first;
    if (slash != std::string::npos) {
      const int host = bits - std::stoi(e.network.substr(slash + 1));
      in.last = in.first | (host == 128 ? ~U128{0} : (U128{1} << host) - 1);
    } else if (dash != std::string::npos) {
      in.last = value(e.network.substr(dash + 1), &in.family);
    }
    intervals.push_back(in);
  }
  // Captures the intervals by value, because the returned function is called after the local
  // vector is gone.
  return [intervals](Family family, std::span<const std::uint8_t> key,
                     bool intervalEnd) -> Result<ElementAnswer> {
    const U128 top = family == Family::IPv4 ? U128{0xffffffff} : ~U128{0};
    U128 k = 0;
    for (std::uint8_t b : key) k = k << 8 | b;
    auto bytes = [&](U128 v) {
      std::vector<std::uint8_t> out(key.size());
      // Writes the lowest byte last and keeps the key's length, so answers are 4 or 16 bytes like
      // the question.
      for (std::size_t i = out.size(); i-- > 0; v >>= 8) out[i] = static_cast<std::uint8_t>(v);
      return out;
    };
    if (intervalEnd) {
      for (const Interval& in : intervals) {
        // Without the test against top, last + 1 would wrap to zero for an IPv6 interval that runs
        // to the last address, and would match a query for "::".
        if (in.family == family && in.last != top && in.last + 1 == k) {
          return ElementAnswer{SetElement{bytes(k), true}};
        }
      }
    }
    for (const Interval& in : intervals) {
      if (in.family != family || k < in.first || k > in.last) continue;
      if (!intervalEnd) {
        const Element& e = in.element;
        return ElementAnswer{
            SetElement{bytes(in.first), false, e.timeoutMs, e.expirationMs, e.comment}};
      }
      if (in.last == top) return ElementAnswer{NoSuchElement{}};
      return ElementAnswer{SetElement{bytes(in.last + 1), true}};
    }
    return ElementAnswer{NoSuchElement{}};
  };
}

// The same kernel, but the answer to the one query is replaced.
ElementQueryFunc changing(ElementQueryFunc inner, bool atEnd,
                          std::function<Result<ElementAnswer>(Result<ElementAnswer>)> change) {
  // The inner query runs in either case; its answer passes through untouched unless it is of the
  // chosen kind, START when atEnd is false and END when it is true.
  return [=](Family family, std::span<const std::uint8_t> key, bool intervalEnd) {
    Result<ElementAnswer> answer = inner(family, key, intervalEnd);
    return intervalEnd == atEnd ? change(std::move(answer)) : answer;
  };
}

// Ignores the answer it is given. An error differs from NoSuchElement: it says nothing about the
// set's contents, so the lookup must ask nft.
Result<ElementAnswer> refusal(Result<ElementAnswer>) {
  return Error("the kernel refused the query: operation not permitted");
}

TEST(ServiceLookup, AsksTheKernelForTheIntervalThatHoldsTheAddress) {
  struct Row {
    std::string name;
    std::vector<Element> elements;
    LookupAddress address;
    LookupAnswer want;
  } rows[] = {
      {"a network", {{"10.0.0.0/8"}}, v4("10.1.2.3"), {"10.0.0.0/8"}},
      {"its first address", {{"10.0.0.0/8"}}, v4("10.0.0.0"), {"10.0.0.0/8"}},
      {"its last address", {{"10.0.0.0/8"}}, v4("10.255.255.255"), {"10.0.0.0/8"}},
      {"the time left, to the second below, and the comment",
       {{"10.0.0.0/8", 3600000, 3599976, "spam run"}},
       v4("10.1.2.3"),
       {"10.0.0.0/8", 3599, "spam run"}},
      {"the whole timeout when no expiration is told",
       {{"10.0.0.0/8", 60000, std::nullopt}},
       v4("10.1.2.3"),
       {"10.0.0.0/8", 60}},
      {"less than a second left", {{"10.0.0.0/8", 60000, 999}}, v4("10.1.2.3"), {"10.0.0.0/8", 0}},
      {"an expiration without a timeout is no expiry",
       {{"10.0.0.0/8", std::nullopt, 5000}},
       v4("10.1.2.3"),
       {"10.0.0.0/8"}},
      {"a range: its block that holds the address",
       {{"172.16.0.1-172.16.0.9"}},
       v4("172.16.0.5"),
       {"172.16.0.4/30"}},
      {"a range's first address", {{"172.16.0.1-172.16.0.9"}}, v4("172.16.0.1"), {"172.16.0.1/32"}},
      {"a range's last address", {{"172.16.0.1-172.16.0.9"}}, v4("172.16.0.9"), {"172.16.0.8/31"}},
      {"the second of adjacent networks, at its first address",
       {{"10.0.0.0/24"}, {"10.0.1.0/24"}},
       v4("10.0.1.0"),
       {"10.0.1.0/24"}},
      {"the first of adjacent networks, at its last address",
       {{"10.0.0.0/24"}, {"10.0.1.0/24"}},
       v4("10.0.0.255"),
       {"10.0.0.0/24"}},
      {"one address between two",
       {{"192.0.2.6"}, {"192.0.2.7"}, {"192.0.2.8"}},
       v4("192.0.2.7"),
       {"192.0.2.7/32"}},
      {"one address alone", {{"192.0.2.7"}}, v4("192.0.2.7"), {"192.0.2.7/32"}},
      {"/0 at its start", {{"0.0.0.0/0"}}, v4("0.0.0.0"), {"0.0.0.0/0"}},
      {"/0 inside", {{"0.0.0.0/0"}}, v4("10.1.2.3"), {"0.0.0.0/0"}},
      {"/0 at the last address", {{"0.0.0.0/0"}}, v4("255.255.255.255"), {"0.0.0.0/0"}},
      {"a network at the top", {{"255.255.255.0/24"}}, v4("255.255.255.7"), {"255.255.255.0/24"}},
      {"the last address alone",
       {{"255.255.255.255"}},
       v4("255.255.255.255"),
       {"255.255.255.255/32"}},
      {"an IPv6 network", {{"2001:db8:1::/48"}}, v6("2001:db8:1:ffff::5"), {"2001:db8:1::/48"}},
      {"an IPv6 address",
       {{"2001:db8::7"}, {"2001:db8::8"}},
       v6("2001:db8::7"),
       {"2001:db8::7/128"}},
      {"IPv6 /0", {{"::/0"}}, v6("2001:db8::1"), {"::/0"}},
      {"an IPv6 network at the top",
       {{"ffff::/16"}},
       v6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"),
       {"ffff::/16"}},
      {"an IPv6 range", {{"2001:db8::-2001:db8::ff"}}, v6("2001:db8::80"), {"2001:db8::/120"}},
  };
  for (const Row& row : rows) {
    FakeNft fake;
    auto operations = std::make_shared<Operations>();
    Service service{fake.Factory(), operations};
    service.ElementQuery = kernel(row.elements);
    Result<LookupAnswer> got = Await(service.Lookup(row.address));
    ASSERT_TRUE(got.ok()) << row.name << ": " << got.error().Message();
    EXPECT_EQ(*got, row.want) << row.name << ": " << got->cidr.value_or("(none)");
    // No reply was scripted and no run is expected: usable kernel answers must settle the lookup
    // without starting nft or reporting an operation.
    EXPECT_TRUE(fake.Calls().empty()) << row.name;
    EXPECT_TRUE(operations->told.empty()) << row.name;
  }
}

// Where the kernel finds nothing, the ruleset tells a miss from a missing set; where it does
// not answer, or answers what cannot be, nft is asked as before.
TEST(ServiceLookup, FallsBackToTheRulesetOrToNft) {
  const std::string get4 = "get element bridge vyn_firewall smtp_blocked_v4 { 10.1.2.3 }";
  const std::string check = "-j -t list ruleset bridge";
  const ElementQueryFunc held = kernel({{"10.0.0.0/8"}});
  auto answering = [&](bool atEnd, SetElement element) {
    return changing(held, atEnd,
                    [=](Result<ElementAnswer>) { return Result<ElementAnswer>(element); });
  };
  struct Row {
    std::string name;
    ElementQueryFunc query;
    std::vector<CommandResult> replies;
    Strings calls;
    std::optional<std::string> cidr;
    std::string error;
  } rows[] = {
      {"no interval holds it: the sets are there",
       kernel({{"11.0.0.0/8"}}),
       {{kBothSets, {}}},
       {check},
       {},
       ""},
      {"no table",
       kernel({}),
       {{structure({}, true), {}}},
       {check},
       {},
       "failed to look up 10.1.2.3: table bridge vyn_firewall is missing"},
      {"refused",
       changing(held, false, refusal),
       {{printed("10.0.0.0/8"), {}}},
       {get4},
       "10.0.0.0/8",
       ""},
      {"refused, and nft refuses too: the ruleset tells",
       changing(held, false, refusal),
       {{"Error: Could not process rule: No such file or directory\n", Error("exit status 1"),
         RunOutcome::Failed},
        {kBothSets, {}}},
       {get4, check},
       {},
       ""},
      {"the END refused",
       changing(held, true, refusal),
       {{printed("10.1.2.3"), {}}},
       {get4},
       "10.1.2.3/32",
       ""},
      {"a START after the address",
       answering(false, {{10, 1, 2, 4}}),
       {{printed("10.0.0.0/8"), {}}},
       {get4},
       "10.0.0.0/8",
       ""},
      {"a START of the wrong size",
       answering(false, {{10, 0, 0, 0, 0}}),
       {{printed("10.0.0.0/8"), {}}},
       {get4},
       "10.0.0.0/8",
       ""},
      {"an END for the START",
       answering(false, {{10, 0, 0, 0}, true}),
       {{printed("10.0.0.0/8"), {}}},
       {get4},
       "10.0.0.0/8",
       ""},
      {"an END at the address",
       answering(true, {{10, 1, 2, 3}, true}),
       {{printed("10.0.0.0/8"), {}}},
       {get4},
       "10.0.0.0/8",
       ""},
      {"a START for the END",
       answering(true, {{11, 0, 0, 0}}),
       {{printed("10.0.0.0/8"), {}}},
       {get4},
       "10.0.0.0/8",
       ""},
      {"no END, yet the last address is not in the interval",
       changing(held, true,
                [](Result<ElementAnswer>) { return Result<ElementAnswer>(NoSuchElement{}); }),
       {{printed("10.0.0.0/8"), {}}},
       {get4},
       "10.0.0.0/8",
       ""},
  };
  for (const Row& row : rows) {
    FakeNft fake;
    for (const CommandResult& reply : row.replies)
      fake.Reply(reply.output, reply.error, reply.outcome);
    auto operations = std::make_shared<Operations>();
    Service service{fake.Factory(), operations};
    service.ElementQuery = row.query;
    Result<LookupAnswer> got = Await(service.Lookup(v4("10.1.2.3")));

    Strings calls, expectedOperations;
    for (const FakeNft::Call& call : fake.Calls()) {
      std::string line;
      for (const std::string& arg : call.args) line += (line.empty() ? "" : " ") + arg;
      calls.push_back(line);
      // The names follow from the command and not from its position, because here the ruleset
      // listing can be the first and only run: when the kernel finds nothing, "get element" is
      // skipped.
      expectedOperations.push_back(line == check ? "check" : "lookup");
    }
    EXPECT_EQ(calls, row.calls) << row.name;
    EXPECT_EQ(operations->told, expectedOperations) << row.name;
    if (!row.error.empty()) {
      ASSERT_FALSE(got.ok()) << row.name;
      EXPECT_EQ(got.error().Message(), row.error) << row.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << row.name << ": " << got.error().Message();
    EXPECT_EQ(got->cidr, row.cidr) << row.name;
  }
}

}  // namespace
}  // namespace vyn::firewall
