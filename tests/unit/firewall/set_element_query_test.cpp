// The netlink messages of an element query, against bytes the kernel (6.18) sent and took: its
// answers as they came (each then given the port of the first), and the requests as it echoed
// them back with its errors. Netlink headers are in the host's byte order; these were recorded
// on a little-endian host.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "firewall/set_element_query.hpp"

namespace vyn::firewall {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes fromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Bytes join(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

constexpr std::uint32_t kSeq = 42;
constexpr std::uint32_t kPort = 0x7831;

// The START of 10.0.0.0/24 in smtp_blocked_v4, added with "timeout 1h comment "spam run"". By
// offset: 0 the message length, 4 its type, 8 the sequence number, 12 the port; 60 the element
// list, 64 the element, 68 its key, 72 the key's value, 80 the timeout (3600000 ms), 92 the
// expiration (3599976 ms), 104 the user data, whose comment record's length is at 109.
const Bytes kStart = fromHex(
    "780000000c0a00002a00000031780000070000061100010076796e5f6669726577616c6c0000000014000200"
    "736d74705f626c6f636b65645f7634003c000300380001000c000100080001000a0000000c00040000000000"
    "0036ee800c000500000000000036ee680f00060000097370616d2072756e0000");
// Its END, 10.0.1.0, with the flag NFT_SET_ELEM_INTERVAL_END.
const Bytes kEnd = fromHex(
    "580000000c0a00002a00000031780000070000061100010076796e5f6669726577616c6c0000000014000200"
    "736d74705f626c6f636b65645f7634001c000300180001000c000100080001000a0001000800030000000001");
// The START of 2001:db8::/32 in smtp_blocked_v6.
const Bytes kStartV6 = fromHex(
    "5c0000000c0a00002a00000031780000070000061100010076796e5f6669726577616c6c0000000014000200"
    "736d74705f626c6f636b65645f763600200003001c000100180001001400010020010db80000000000000000"
    "00000000");
// The acknowledgement that ends an answer.
const Bytes kAck =
    fromHex("24000000020000012a0000003178000000000000500000000d0a05002a00000000000000");
// ENOENT for 11.0.0.1, with the request echoed.
const Bytes kNoEntry = fromHex(
    "64000000020000002a00000031780000feffffff500000000d0a05002a000000000000000700000011000100"
    "76796e5f6669726577616c6c0000000014000200736d74705f626c6f636b65645f7634001400038010000180"
    "0c000180080001000b000001");

// The echoed requests (an error's payload after its code), which the kernel took: for 11.0.0.1,
// for the END at 1.2.3.4, and for 2001:db9::1.
const Bytes kRequestV4 = Bytes(kNoEntry.begin() + 20, kNoEntry.end());
const Bytes kRequestEnd = fromHex(
    "580000000d0a05002a00000000000000070000001100010076796e5f6669726577616c6c0000000014000200"
    "736d74705f626c6f636b65645f7634001c000380180001800c00018008000100010203040800030000000001");
const Bytes kRequestV6 = fromHex(
    "5c0000000d0a05002a00000000000000070000001100010076796e5f6669726577616c6c0000000014000200"
    "736d74705f626c6f636b65645f763600200003801c000180180001801400010020010db90000000000000000"
    "00000001");

TEST(ElementRequest, IsTheRequestTheKernelTook) {
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "recorded on x86";
  struct Row {
    std::string set;
    Bytes key;
    bool intervalEnd;
    Bytes want;
  } rows[] = {
      {"smtp_blocked_v4", {11, 0, 0, 1}, false, kRequestV4},
      {"smtp_blocked_v4", {1, 2, 3, 4}, true, kRequestEnd},
      {"smtp_blocked_v6",
       {0x20, 0x01, 0x0d, 0xb9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
       false,
       kRequestV6},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ElementRequest("vyn_firewall", row.set, row.key, row.intervalEnd, kSeq), row.want)
        << row.set;
  }
}

struct Patch {
  std::size_t at;
  std::uint8_t value;
};

Bytes patched(Bytes bytes, std::initializer_list<Patch> patches) {
  for (const Patch& p : patches) bytes.at(p.at) = p.value;
  return bytes;
}

SetElement spamRun() { return SetElement{{10, 0, 0, 0}, false, 3600000, 3599976, "spam run"}; }

TEST(ElementReplyReader, ReadsTheKernelsAnswers) {
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "recorded on x86";
  const Bytes eperm = patched(kNoEntry, {{16, 0xff}});  // -1
  const Bytes otherSeq = patched(kAck, {{8, 43}});
  const Bytes otherPort = patched(kAck, {{12, 0x32}});
  struct Row {
    std::string name;
    std::vector<Bytes> datagrams;
    std::size_t keySize;
    std::optional<ElementAnswer> want;  // nothing: the error, or more to come when it is empty
    std::string error;
  } rows[] = {
      {"a START with its timeout and comment", {kStart, kAck}, 4, spamRun(), ""},
      {"an END", {kEnd, kAck}, 4, SetElement{{10, 0, 1, 0}, true, {}, {}, {}}, ""},
      {"an IPv6 START",
       {kStartV6, kAck},
       16,
       SetElement{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, {}, {}, {}},
       ""},
      {"both in one datagram", {join(kStart, kAck)}, 4, spamRun(), ""},
      {"ENOENT", {kNoEntry}, 4, NoSuchElement{}, ""},
      {"an acknowledgement alone", {kAck}, 4, NoSuchElement{}, ""},
      {"the element, the acknowledgement still to come", {kStart}, 4, std::nullopt, ""},
      {"another sequence number is not the answer", {kStart, otherSeq}, 4, std::nullopt, ""},
      {"another port is not the answer", {otherPort}, 4, std::nullopt, ""},
      {"other errors", {eperm}, 4, {}, "the kernel refused the query: operation not permitted"},
      {"an error after an element",
       {kStart, kNoEntry},
       4,
       {},
       "the kernel refused the query: no such file or directory"},
      {"two elements", {kStart, kStart}, 4, {}, "the kernel answered more than one element"},
      {"a message of another type",
       {patched(kStart, {{4, 0x09}})},
       4,
       {},
       "the kernel answered a message of type 2569"},
      {"a message shorter than its header",
       {patched(kStart, {{0, 15}})},
       4,
       {},
       "the kernel's answer is malformed"},
      {"a message longer than the datagram",
       {patched(kStart, {{0, 121}})},
       4,
       {},
       "the kernel's answer is malformed"},
      {"a few bytes after a message",
       {join(kStart, {0, 0, 0, 0})},
       4,
       {},
       "the kernel's answer is malformed"},
      {"an element list longer than the message",
       {patched(kStart, {{60, 0x40}})},
       4,
       {},
       "the kernel's element message is malformed"},
      {"an attribute shorter than its header",
       {patched(kStart, {{60, 0x03}})},
       4,
       {},
       "the kernel's element message is malformed"},
      {"a key past its element",
       {patched(kStart, {{68, 0x40}})},
       4,
       {},
       "the kernel's element is malformed"},
      {"an IPv4 key for an IPv6 set", {kStart}, 16, {}, "the kernel's element is malformed"},
      {"no key", {patched(kStart, {{70, 0x0f}})}, 4, {}, "the kernel's element has no key"},
      {"flags of eight bytes",
       {patched(kStart, {{82, 0x03}})},
       4,
       {},
       "the kernel's element is malformed"},
      {"a timeout of four bytes",
       {patched(kEnd, {{82, 0x04}})},
       4,
       {},
       "the kernel's element is malformed"},
      {"a timeout past what a signed 64-bit number holds",
       {patched(kStart, {{84, 0x80}})},
       4,
       {},
       "the kernel's element is malformed"},
      {"a user data record past its end",
       {patched(kStart, {{109, 0x0a}})},
       4,
       {},
       "the kernel's element is malformed"},
      {"a comment without its NUL, and records of other types",
       {patched(kStart, {{108, 0x01}, {109, 0x01}, {111, 0x00}, {112, 0x06}, {118, 'X'}}), kAck},
       4,
       SetElement{{10, 0, 0, 0}, false, 3600000, 3599976, "m runX"},
       ""},
      {"no element list",
       {patched(kStart, {{62, 0x0f}})},
       4,
       {},
       "the kernel answered 0 elements, not one"},
  };
  for (const Row& row : rows) {
    ElementReplyReader reader(kSeq, kPort, row.keySize);
    std::optional<Result<ElementAnswer>> got;
    for (const Bytes& datagram : row.datagrams) {
      ASSERT_FALSE(got) << row.name << ": answered before its last datagram";
      got = reader.Read(datagram);
    }
    if (row.error.empty() && !row.want) {
      EXPECT_FALSE(got) << row.name;
      continue;
    }
    ASSERT_TRUE(got) << row.name;
    if (!row.error.empty()) {
      ASSERT_FALSE(got->ok()) << row.name;
      EXPECT_EQ(got->error().Message(), row.error) << row.name;
      continue;
    }
    ASSERT_TRUE(got->ok()) << row.name << ": " << got->error().Message();
    EXPECT_EQ(**got, *row.want) << row.name;
  }
}

// A datagram cut anywhere is an error: the length the message claims is past its end. Each cut
// is a buffer of its own size, so that a read past it is the sanitizer's to catch.
TEST(ElementReplyReader, ACutAnswerIsMalformed) {
  for (const Bytes& whole : {kStart, kEnd, kStartV6, kNoEntry}) {
    for (std::size_t size = 1; size < whole.size(); ++size) {
      Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
      ElementReplyReader reader(kSeq, kPort, whole == kStartV6 ? 16 : 4);
      std::optional<Result<ElementAnswer>> got = reader.Read(cut);
      ASSERT_TRUE(got) << size;
      EXPECT_FALSE(got->ok()) << size;
    }
  }
}

}  // namespace
}  // namespace vyn::firewall
