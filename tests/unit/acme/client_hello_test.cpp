/*
 * Checks ParseClientHello, ChooseKeyType and OffersTLS12OrLater against four captured hellos and
 * against hellos assembled byte by byte. The builders nest: Vec8, Vec16 and Ext make the fields,
 * Body the hello, Handshake adds the message header and Record the record header, while Resplit
 * spreads a finished message over several records. Parsing goes through the Parse helpers, and the
 * expected status is Ok for a complete hello, NeedMore while further bytes could still complete
 * one, and NotHandshake once they cannot. The key type table at the end bypasses the parser and
 * fills ClientHello directly.
 */
#include "acme/client_hello.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace vyn::acme {
namespace {

using Strings = std::vector<std::string>;
using U16s = std::vector<std::uint16_t>;

// Captured on 127.0.0.1 from the first bytes each client sent, with -servername example.org.
// openssl s_client (3.0) with -alpn h2,http/1.1: TLS 1.3 and 1.2 suites.
constexpr std::string_view kOpenSSL13 =
    "160301014a010001460303f3715ecf962961a10c499dede5b768fee2e8620b432397f7947e84c9b8ea627f20c3aa"
    "803c57264402ac36fa5630197052dc7c2dc97173f5efc2547a966c2102a0003e130213031301c02cc030009fcca9"
    "cca8ccaac02bc02f009ec024c028006bc023c0270067c00ac0140039c009c0130033009d009c003d003c0035002f"
    "00ff010000bf00000010000e00000b6578616d706c652e6f7267000b000403000102000a00160014001d0017001e"
    "0019001801000101010201030104002300000010000e000c02683208687474702f312e310016000000170000000d"
    "002a0028040305030603080708080809080a080b080408050806040105010601030303010302040205020602002b"
    "0009080304030303020301002d00020101003300260024001d00204212f0323793dad65cbefc39c76211ff0237ae"
    "cd2f713a91f7096f5d3535044b";
// openssl s_client -tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256 -sigalgs RSA+SHA256.
constexpr std::string_view kOpenSSL12RSA =
    "16030100710100006d03034834a7e5539785706c74a0107e011593c0dc74560e7a8e021987b7cf6d675934000004"
    "c02f00ff0100004000000010000e00000b6578616d706c652e6f7267000b000403000102000a000c000a001d0017"
    "001e00190018002300000016000000170000000d000400020401";
// openssl s_client -tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256.
constexpr std::string_view kOpenSSL12ECDSA =
    "16030100970100009303031eeaea273f1fdf3d9333abf0346cdcde965dd12c606f82231351d48e2779e3b6000004"
    "c02b00ff0100006600000010000e00000b6578616d706c652e6f7267000b000403000102000a000c000a001d0017"
    "001e00190018002300000016000000170000000d002a0028040305030603080708080809080a080b080408050806"
    "040105010601030303010302040205020602";
// curl 7.88 -k: padded to 512 bytes, ALPN from nghttp2.
constexpr std::string_view kCurl =
    "1603010200010001fc0303da9a490c83f8ed46a9c48c9b21698722a848a6c07d7d98bc16173298b8436369203347"
    "51cca693a823ef20474dccebd99604e10329f6163d3947f84a8b34f8bcf6003e130213031301c02cc030009fcca9"
    "cca8ccaac02bc02f009ec024c028006bc023c0270067c00ac0140039c009c0130033009d009c003d003c0035002f"
    "00ff0100017500000010000e00000b6578616d706c652e6f7267000b000403000102000a00160014001d0017001e"
    "00190018010001010102010301040010000e000c02683208687474702f312e31001600000017000000310000000d"
    "002a0028040305030603080708080809080a080b080408050806040105010601030303010302040205020602002b"
    "0009080304030303020301002d00020101003300260024001d002047f7647c936c061614f5c39fd9454bdedcceda"
    "a0b09e961190c77e58e6077b53001500b20000000000000000000000000000000000000000000000000000000000"
    "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000";

// Turns each pair of digits into one byte, so "0b00" gives 0x0B and 0x00; an unpaired last digit
// is dropped. The tests also use it for byte strings containing zeros, which a plain literal would
// cut short.
std::string FromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Parses from a heap block of exactly the input's size, so that AddressSanitizer reports any
// read past the end.
HelloStatus Parse(std::string_view bytes, ClientHello& out) {
  const auto copy = std::make_unique<char[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), copy.get());
  // The copy is freed on return while the tests go on reading out, so a field that pointed into
  // the input would dangle there.
  return ParseClientHello(std::string_view(copy.get(), bytes.size()), out);
}

HelloStatus Parse(std::string_view bytes) {
  ClientHello out;
  return Parse(bytes, out);
}

// Big-endian, as TLS writes its integers. Higher bits are dropped silently, which U24 relies on:
// U24(65527) is 0x00 from the shift, then 0xFF 0xF7 from here.
std::string U16(std::size_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
std::string U24(std::size_t v) { return static_cast<char>(v >> 16) + U16(v); }
// The length prefix always matches the content as long as it fits: up to 255 bytes here and 65535
// in Vec16. Cases that need a wrong length write it by hand with U16 or a literal.
std::string Vec8(std::string_view s) { return static_cast<char>(s.size()) + std::string(s); }
std::string Vec16(std::string_view s) { return U16(s.size()) + std::string(s); }
// Type, length, data: Ext(10, Vec16("")) is 00 0A 00 02 00 00, an extension that is present but
// holds an empty list.
std::string Ext(std::uint16_t type, std::string_view data) { return U16(type) + Vec16(data); }

// Content type 0x16 (handshake), version 3.minor, then the fragment with its length. Nothing
// limits the fragment to what a record may carry, so a test can build an oversized one.
std::string Record(std::string_view fragment, std::uint8_t minor = 1) {
  return std::string{'\x16', '\x03', static_cast<char>(minor)} + Vec16(fragment);
}
// Message type 1 is the ClientHello; its three-byte length counts the body alone, not these four
// header bytes.
std::string Handshake(std::string_view body) {
  return '\x01' + U24(body.size()) + std::string(body);
}
// A TLS 1.2 hello offering TLS_AES_128_GCM_SHA256, followed by tail (the extensions block, or
// whatever the case needs).
std::string Body(std::string_view tail) {
  // The fixed part is 41 bytes: version 2, random 32, empty session id 1, suites 4, compression 2.
  // The null compression method is spelled std::string(1, '\0') because a "\0" literal would
  // convert to an empty view.
  return "\x03\x03" + std::string(32, 'r') + Vec8("") + Vec16("\x13\x01") +
         Vec8(std::string(1, '\0')) + std::string(tail);
}
std::string HelloWith(std::string_view extensions) {
  return Record(Handshake(Body(Vec16(extensions))));
}

// The handshake message of a one-record hello, carried in records cut at the given offsets
// into the message.
std::string Resplit(std::string_view hello, const std::vector<std::size_t>& cuts) {
  // Skips the five bytes of the original record header; only the message is carried over. The cuts
  // must rise strictly and stay inside the message, or an empty or wrongly filled record results.
  // Cuts 2, 40, 41 and 300 give records of 2, 38, 1 and 259 bytes, then the rest.
  const std::string_view message = hello.substr(5);
  std::string out;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    out += Record(message.substr(from, cut - from));
    from = cut;
  }
  return out + Record(message.substr(from));
}

// Uses EXPECT rather than ASSERT so that one run reports every field that differs. The has flags
// are compared beside the lists because an absent extension and an empty list both leave the list
// empty.
void ExpectSame(const ClientHello& got, const ClientHello& want) {
  EXPECT_EQ(got.serverName, want.serverName);
  EXPECT_EQ(got.cipherSuites, want.cipherSuites);
  EXPECT_EQ(got.hasSignatureAlgorithms, want.hasSignatureAlgorithms);
  EXPECT_EQ(got.signatureSchemes, want.signatureSchemes);
  EXPECT_EQ(got.hasSupportedGroups, want.hasSupportedGroups);
  EXPECT_EQ(got.groups, want.groups);
  EXPECT_EQ(got.hasALPN, want.hasALPN);
  EXPECT_EQ(got.alpn, want.alpn);
}

struct Capture {
  const char* client;
  std::string_view hex;
  // Signalling values count as well: the 0x003E bytes of suites in the first capture make 31, and
  // C0 2F 00 FF makes 2.
  std::size_t suites;
  U16s schemesHead;  // the first signature schemes
  Strings alpn;
  // What ChooseKeyType must answer for this client.
  KeyType key;
};

// The RSA-only client offers suite 0xC02F with the signalling value 0x00FF, and 0x0401 as its
// single scheme, so neither its suites nor its schemes allow an ECDSA key.
const Capture kCaptures[] = {
    {"openssl 1.3", kOpenSSL13, 31, {0x0403, 0x0503}, {"h2", "http/1.1"}, KeyType::ECDSA},
    {"openssl 1.2 RSA only", kOpenSSL12RSA, 2, {0x0401}, {}, KeyType::RSA},
    {"openssl 1.2 ECDSA", kOpenSSL12ECDSA, 2, {0x0403, 0x0503}, {}, KeyType::ECDSA},
    {"curl", kCurl, 31, {0x0403, 0x0503}, {"h2", "http/1.1"}, KeyType::ECDSA},
};

TEST(ClientHelloCaptured, ReadsNameALPNAndKeyType) {
  for (const Capture& c : kCaptures) {
    SCOPED_TRACE(c.client);
    ClientHello hello;
    ASSERT_EQ(Parse(FromHex(c.hex), hello), HelloStatus::Ok);
    EXPECT_EQ(hello.serverName, "example.org");
    EXPECT_EQ(hello.cipherSuites.size(), c.suites);
    ASSERT_TRUE(hello.hasSignatureAlgorithms);
    // Has to stop the test on failure: the range below runs schemesHead.size() elements into the
    // list and would pass its end if the list were shorter.
    ASSERT_GE(hello.signatureSchemes.size(), c.schemesHead.size());
    EXPECT_EQ(
        U16s(hello.signatureSchemes.begin(), hello.signatureSchemes.begin() + c.schemesHead.size()),
        c.schemesHead);
    EXPECT_TRUE(hello.hasSupportedGroups);
    EXPECT_EQ(hello.groups.at(0), 0x001D);  // x25519
    // None of the captures sends an empty ALPN list, so here an empty expectation means that the
    // extension is absent.
    EXPECT_EQ(hello.hasALPN, !c.alpn.empty());
    EXPECT_EQ(hello.alpn, c.alpn);
    EXPECT_EQ(ChooseKeyType(hello), c.key);
  }
}

TEST(ClientHelloCaptured, EveryPrefixNeedsMore) {
  for (const Capture& c : kCaptures) {
    SCOPED_TRACE(c.client);
    const std::string hello = FromHex(c.hex);
    // Starts with no bytes at all and stops one short of the whole. The curl capture is 5 header
    // bytes and a 512-byte message, so its prefixes run from 0 to 516 bytes and even the last must
    // ask for more.
    for (std::size_t n = 0; n < hello.size(); ++n) {
      ASSERT_EQ(Parse(hello.substr(0, n)), HelloStatus::NeedMore) << n << " bytes";
    }
  }
}

TEST(ClientHelloRecords, FragmentedHelloParsesTheSame) {
  const std::string hello = FromHex(kCurl);
  // The length of the handshake message without its record header, 512 bytes for this capture.
  const std::size_t size = hello.size() - 5;
  std::vector<std::size_t> everyByte;
  for (std::size_t i = 1; i < size; ++i) everyByte.push_back(i);
  // Cuts at 1 and 3 fall inside the four-byte message header, so the message length itself arrives
  // in pieces; 4 falls right behind it, and size - 1 leaves a single byte for the last record.
  // With everyByte, 511 cuts make 512 records of one byte each, 3072 bytes in all.
  const std::vector<std::vector<std::size_t>> splits = {
      {1}, {3}, {4}, {5}, {100}, {size - 1}, {2, 40, 41, 300}, everyByte,
  };
  // The unsplit hello is the reference, so the test holds fragmentation to the same result without
  // restating the fields.
  ClientHello want;
  ASSERT_EQ(Parse(hello, want), HelloStatus::Ok);
  for (const auto& cuts : splits) {
    SCOPED_TRACE(testing::Message() << cuts.size() << " cuts, first at " << cuts[0]);
    const std::string bytes = Resplit(hello, cuts);
    ClientHello got;
    ASSERT_EQ(Parse(bytes, got), HelloStatus::Ok);
    ExpectSame(got, want);
    // Record boundaries are where the reassembly can go wrong, so every prefix is tried.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      ASSERT_EQ(Parse(std::string_view(bytes).substr(0, n)), HelloStatus::NeedMore) << n;
    }
  }
}

TEST(ClientHelloRecords, AcceptsEveryRecordVersionAndIgnoresWhatFollows) {
  const std::string message = FromHex(kOpenSSL12RSA).substr(5);
  for (std::uint8_t minor = 1; minor <= 4; ++minor) {
    EXPECT_EQ(Parse(Record(message, minor)), HelloStatus::Ok) << int{minor};
  }
  // Early data or a next message may already have arrived; an unfinished record too.
  EXPECT_EQ(Parse(Record(message) + FromHex("1703030005") + "hello"), HelloStatus::Ok);
  // Here the extra bytes share the hello's own record: the parser has to stop at the message
  // length, not at the end of the record.
  EXPECT_EQ(Parse(Record(message + FromHex("0b00"))), HelloStatus::Ok);
  // The record announces the 113 bytes of the message plus 3, but only one of those 3 is there.
  // The hello is complete all the same, so the parser must not wait for the rest of the record.
  const std::string longer = Record(message + "xyz");
  EXPECT_EQ(Parse(std::string_view(longer).substr(0, longer.size() - 2)), HelloStatus::Ok);
}

TEST(ClientHelloRecords, TellsHandshakesFromOtherBytesEarly) {
  const std::string hello = FromHex(kOpenSSL12RSA);
  const std::string message = hello.substr(5);
  const HelloStatus kMore = HelloStatus::NeedMore, kNot = HelloStatus::NotHandshake;
  // Several rows sit on either side of a limit. A record length of 0x4800 (18432) may still be
  // filled, while 0x4801 is refused from the header alone. For the 64 KiB limit, 5 record header
  // bytes, 4 message header bytes and a body of 65527 make exactly 65536, and a body of 65528 goes
  // one over. "160300" goes through FromHex because its zero byte would end a literal early.
  const struct {
    const char* name;
    std::string bytes;
    HelloStatus want;
  } cases[] = {
      {"plain HTTP", "GET / HTTP/1.1\r\nHost: example.org\r\n\r\n", kNot},
      {"first byte of plain HTTP", "G", kNot},
      {"SSL 2 hello", FromHex("8046010301002d0000001000"), kNot},
      {"alert record", FromHex("15030100020228"), kNot},
      {"record major 2", "\x16\x02", kNot},
      {"record version 3.0", FromHex("160300"), kNot},
      {"record version 3.5", "\x16\x03\x05", kNot},
      {"empty record", FromHex("1603010000") + hello, kNot},
      {"record of 18432 bytes", FromHex("160301480001"), kMore},
      {"record of 18433 bytes", FromHex("160301480101"), kNot},
      {"server hello", Record("\x02"), kNot},
      {"second record not handshake",
       Record(message.substr(0, 10)) + "\x17\x03\x03" + Vec16(message.substr(10)), kNot},
      {"hello ending at 64 KiB", Record("\x01" + U24(65527)), kMore},
      {"hello ending beyond 64 KiB", Record("\x01" + U24(65528)), kNot},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(c.bytes), c.want) << c.name;
  }
}

TEST(ClientHelloRecords, GivesUpAt64KiB) {
  // A 65000-byte body: fits in 65536 bytes as four full records, not as 100-byte records.
  const std::string padding = Ext(21, std::string(65000 - Body("").size() - 6, '\0'));
  // The 41 fixed bytes, 2 for the length of the extensions, 4 for the padding's extension header
  // and 64953 zeros make a body of 65000.
  const std::string message = Handshake(Body(Vec16(padding)));
  ASSERT_EQ(message.size(), 65004u);
  // Three cuts at multiples of 16384 give four records, 65004 + 4 * 5 = 65024 bytes. Cutting every
  // 100 bytes gives 651 records, 65004 + 651 * 5 = 68259 bytes, so the record headers alone push
  // the same message over the limit.
  std::vector<std::size_t> fullRecords, smallRecords;
  for (std::size_t cut = 16384; cut < message.size(); cut += 16384) fullRecords.push_back(cut);
  for (std::size_t cut = 100; cut < message.size(); cut += 100) smallRecords.push_back(cut);
  // Record(message) is far over the record limit but only serves as a carrier: Resplit discards
  // its header before anything is parsed.
  EXPECT_EQ(Parse(Resplit(Record(message), fullRecords)), HelloStatus::Ok);

  const std::string tooLong = Resplit(Record(message), smallRecords);
  ASSERT_GT(tooLong.size(), 65536u);
  // One byte below the limit the unfinished hello may still ask for more; at 65536 bytes it must
  // be refused, or a caller would go on buffering.
  EXPECT_EQ(Parse(std::string_view(tooLong).substr(0, 65535)), HelloStatus::NeedMore);
  EXPECT_EQ(Parse(std::string_view(tooLong).substr(0, 65536)), HelloStatus::NotHandshake);
  EXPECT_EQ(Parse(tooLong), HelloStatus::NotHandshake);
}

TEST(ClientHelloMalformed, HelloStructureIsChecked) {
  // A list holding one entry: name type 0, then the name with its length. The whole extension
  // takes 18 bytes, so the row that announces sni.size() + 1 is wrong by a single byte.
  const std::string sni = Ext(0, Vec16('\0' + Vec16("a.example")));
  const std::string suites = Vec16("\x13\x01");
  const std::string compression = Vec8(std::string(1, '\0'));
  const std::string head = "\x03\x03" + std::string(32, 'r');
  // Each row breaks one thing and keeps the rest well formed. The duplicated 0xFF01 has
  // server_name between its two copies, so comparing only neighbouring extensions would miss it.
  const struct {
    const char* name;
    std::string body;  // of the handshake message, in one record
  } cases[] = {
      {"version 2.0", FromHex("0200") + std::string(32, 'r') + Vec8("") + suites + compression},
      {"session id of 33 bytes", head + Vec8(std::string(33, 's')) + suites + compression},
      {"no cipher suite", head + Vec8("") + Vec16("") + compression},
      {"odd cipher suite length", head + Vec8("") + Vec16("\x13\x01\x13") + compression},
      {"no compression method", head + Vec8("") + suites + Vec8("")},
      {"suites past the end", head + Vec8("") + U16(200) + "\x13\x01" + compression},
      {"compression past the end", head + Vec8("") + suites + FromHex("0500")},
      {"truncated extensions length", Body(FromHex("00"))},
      {"extensions past the end", Body(U16(sni.size() + 1) + sni)},
      {"bytes after the extensions", Body(Vec16(sni) + "x")},
      {"extension past the end", Body(Vec16(U16(0xFF01) + U16(9) + "abc"))},
      {"duplicated extension", Body(Vec16(Ext(0xFF01, "") + sni + Ext(0xFF01, "")))},
      {"duplicated server_name", Body(Vec16(sni + sni))},
  };
  for (const auto& c : cases) {
    // Handshake and Record compute correct lengths around the broken body. All announced bytes are
    // present, so NeedMore would be a wrong answer: waiting could not repair the hello.
    EXPECT_EQ(Parse(Record(Handshake(c.body))), HelloStatus::NotHandshake) << c.name;
  }
}

TEST(ClientHelloMalformed, ExtensionContentIsChecked) {
  // Ext gives every extension a correct outer length, so the fault lies in the content. The
  // server_name list announces 20 bytes where 12 follow, the host name 10 where 9 follow, and the
  // ALPN entry 3 where 2 follow.
  const struct {
    const char* name;
    std::string extension;
  } cases[] = {
      {"server_name without list", Ext(0, "")},
      {"server_name empty list", Ext(0, Vec16(""))},
      {"server_name list past the end", Ext(0, U16(20) + '\0' + Vec16("a.example"))},
      {"server_name after list", Ext(0, Vec16('\0' + Vec16("a.example")) + "x")},
      {"empty host name", Ext(0, Vec16('\0' + Vec16("")))},
      {"host name past the end", Ext(0, Vec16('\0' + U16(10) + "a.example"))},
      {"two host names", Ext(0, Vec16('\0' + Vec16("a.example") + '\0' + Vec16("b.example")))},
      {"supported_groups without list", Ext(10, "")},
      {"supported_groups odd length", Ext(10, Vec16(FromHex("001700")))},
      {"supported_groups past the end", Ext(10, U16(4) + FromHex("0017"))},
      {"signature_algorithms without list", Ext(13, "")},
      {"signature_algorithms odd length", Ext(13, Vec16("\x04\x03\x05"))},
      {"signature_algorithms after list", Ext(13, Vec16("\x04\x03") + "\x05\x03")},
      {"ALPN without list", Ext(16, "")},
      {"ALPN empty protocol", Ext(16, Vec16(Vec8("h2") + Vec8("")))},
      {"ALPN protocol past the list", Ext(16, Vec16("\x03h2"))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(HelloWith(c.extension)), HelloStatus::NotHandshake) << c.name;
  }
}

TEST(ClientHelloParse, ReadsHandMadeHellos) {
  // Without extensions: nothing is present.
  ClientHello bare;
  // Body("") ends after the compression methods, without even a length for the extensions;
  // HelloWith("") would still write a zero length.
  ASSERT_EQ(Parse(Record(Handshake(Body(""))), bare), HelloStatus::Ok);
  EXPECT_EQ(bare.serverName, std::nullopt);
  // Braces with one number make a list of one suite, whereas parentheses would make that many
  // zeros.
  EXPECT_EQ(bare.cipherSuites, U16s{0x1301});
  EXPECT_FALSE(bare.hasSignatureAlgorithms || bare.hasSupportedGroups || bare.hasALPN);
  // Absent lists refuse nothing, so the TLS 1.3 suite alone decides.
  EXPECT_EQ(ChooseKeyType(bare), KeyType::ECDSA);

  // Empty lists are present, and a name of another type is passed over.
  ClientHello empty;
  // The entry of type 7 comes first, so the parser has to step over it by its length to reach the
  // host name.
  ASSERT_EQ(Parse(HelloWith(Ext(10, Vec16("")) + Ext(13, Vec16("")) + Ext(16, Vec16("")) +
                            Ext(0, Vec16('\x07' + Vec16("other") + '\0' + Vec16("Host.Test")))),
                  empty),
            HelloStatus::Ok);
  // The parser keeps the name's capitals as sent.
  EXPECT_EQ(empty.serverName, "Host.Test");
  EXPECT_TRUE(empty.hasSupportedGroups && empty.hasSignatureAlgorithms && empty.hasALPN);
  EXPECT_TRUE(empty.groups.empty() && empty.signatureSchemes.empty() && empty.alpn.empty());
  // The suite is the same as in the bare hello, but lists that are present and empty allow no
  // ECDSA.
  EXPECT_EQ(ChooseKeyType(empty), KeyType::RSA);

  // Extensions, but no server_name.
  ClientHello unnamed;
  ASSERT_EQ(Parse(HelloWith(Ext(13, Vec16("\x04\x01")) + Ext(16, Vec16(Vec8("h2")))), unnamed),
            HelloStatus::Ok);
  // A missing name is nullopt, not an empty string.
  EXPECT_EQ(unnamed.serverName, std::nullopt);
  EXPECT_EQ(unnamed.signatureSchemes, U16s{0x0401});
  EXPECT_EQ(unnamed.alpn, Strings{"h2"});
}

TEST(ClientHelloParse, VersionsOffered) {
  // A hello's legacy version says TLS 1.2 at most; supported_versions, when sent, decides.
  auto withVersion = [](std::string_view legacy, std::string_view extensions) {
    // The same layout as Body, but with the legacy version left to the caller. Empty extensions
    // still produce a block of length zero.
    std::string body = std::string(legacy) + std::string(32, 'r') + Vec8("") + Vec16("\x13\x01") +
                       Vec8(std::string(1, '\0')) + Vec16(extensions);
    return Record(Handshake(body));
  };
  struct Row {
    std::string name, bytes;
    bool ok;
  };
  // The last row is the telling one: its legacy version is 3.3, yet the extension lists only 3.2
  // and 3.1, so the answer must be no.
  const Row rows[] = {
      {"TLS 1.2", withVersion("\x03\x03", ""), true},
      {"TLS 1.1", withVersion("\x03\x02", ""), false},
      {"TLS 1.0", withVersion("\x03\x01", ""), false},
      {"TLS 1.3 by extension", withVersion("\x03\x03", Ext(43, Vec8("\x03\x04"))), true},
      {"1.0 and 1.1 by extension", withVersion("\x03\x03", Ext(43, Vec8("\x03\x02\x03\x01"))),
       false},
  };
  for (const auto& row : rows) {
    ClientHello hello;
    // Old versions still parse; judging them is left to OffersTLS12OrLater.
    ASSERT_EQ(Parse(row.bytes, hello), HelloStatus::Ok) << row.name;
    EXPECT_EQ(OffersTLS12OrLater(hello), row.ok) << row.name;
  }
  // The two TLS 1.3 captures list 3.2 and 3.1 beside the newer versions, so old entries must not
  // spoil the answer. The other two send no supported_versions and are judged by their legacy
  // version 3.3.
  for (const auto& capture : kCaptures) {
    ClientHello hello;
    ASSERT_EQ(Parse(FromHex(capture.hex), hello), HelloStatus::Ok);
    EXPECT_TRUE(OffersTLS12OrLater(hello));
  }
}

TEST(ClientHelloFuzz, ByteFlipsNeverReadOutOfBounds) {
  // The fixed seed, with plain remainders instead of library distributions, gives the same inputs
  // on every run, so a failing round can be repeated.
  std::mt19937 random(20240611);
  // The third hello is spread over four records, which takes the flips into the record headers
  // between fragments too.
  const std::string hellos[] = {FromHex(kCurl), FromHex(kOpenSSL13),
                                Resplit(FromHex(kOpenSSL12ECDSA), {7, 50, 90})};
  int parsed = 0;
  for (int round = 0; round < 6000; ++round) {
    std::string bytes = hellos[round % 3];
    const int flips = 1 + static_cast<int>(random() % 3);
    for (int i = 0; i < flips; ++i) {
      char& b = bytes[random() % bytes.size()];
      // Lengths off by a little are what reach just past an end; any value, what skips far.
      if (random() % 2 == 0) {
        // Moves the byte by -4 to +4; a shift of 0 is possible and leaves it as it was.
        b = static_cast<char>(b + static_cast<int>(random() % 9) - 4);
      } else {
        b = static_cast<char>(random());
      }
    }
    // In about a quarter of the rounds 0 to 7 bytes are cut from the end, so that truncation is
    // combined with damaged lengths.
    if (random() % 4 == 0) bytes.resize(bytes.size() - random() % 8);
    ClientHello hello;
    // The status is not predicted, since a flip may or may not matter. Reads past the end are
    // caught by the exact-size block in Parse when AddressSanitizer is on; the check below only
    // holds the parser to its rule that a hello has at least one suite.
    if (Parse(bytes, hello) == HelloStatus::Ok) {
      ++parsed;
      EXPECT_FALSE(hello.cipherSuites.empty());
      (void)ChooseKeyType(hello);
    }
  }
  // Flips in random bytes, key shares or padding leave a hello that parses.
  EXPECT_GT(parsed, 0);
}

// One row of what a client offers. An empty optional and an optional holding an empty list are
// different cases: the first restricts nothing, the second allows nothing.
struct KeyCase {
  const char* name;
  U16s suites;
  std::optional<U16s> schemes;  // nullopt: no signature_algorithms
  std::optional<U16s> groups;   // nullopt: no supported_groups
  KeyType want;
};

TEST(KeyType, ECDSAOnlyWhenSchemesGroupsAndSuitesAllAllowIt) {
  // This suite allows ECDSA by itself, so in the rows that use it alone the schemes or groups
  // decide.
  const U16s ecdheECDSA{0xC02B};
  // One suitable entry is enough within a list, but a single unsuitable list turns the answer to
  // RSA. Neighbouring values pin the edges: schemes 0x0203 and 0x0603 pass while 0x0103 and 0x0703
  // do not, suites 0x1301 and 0x1305 pass while 0x1300 and 0x1306 do not, and 0xC0AF passes while
  // 0xC0B0 does not. A group list has to contain 0x0017.
  const KeyCase cases[] = {
      {"no lists, ECDHE-ECDSA suite", ecdheECDSA, {}, {}, KeyType::ECDSA},
      {"no lists, TLS 1.3 suite", {0x1301}, {}, {}, KeyType::ECDSA},
      {"no suite", {}, {}, {}, KeyType::RSA},
      {"RSA suites only", {0xC02F, 0x009C, 0xCCA8, 0x00FF}, {}, {}, KeyType::RSA},
      // Schemes.
      {"RSA schemes only", ecdheECDSA, U16s{0x0401, 0x0804, 0x0201}, {}, KeyType::RSA},
      {"empty scheme list", ecdheECDSA, U16s{}, {}, KeyType::RSA},
      {"ecdsa_sha1", ecdheECDSA, U16s{0x0401, 0x0203}, {}, KeyType::ECDSA},
      {"ecdsa_secp256r1_sha256", ecdheECDSA, U16s{0x0403}, {}, KeyType::ECDSA},
      {"ecdsa_secp521r1_sha512", ecdheECDSA, U16s{0x0603}, {}, KeyType::ECDSA},
      {"MD5 with ECDSA", ecdheECDSA, U16s{0x0103}, {}, KeyType::RSA},
      {"low byte 3 outside the hash range", ecdheECDSA, U16s{0x0703, 0x0803}, {}, KeyType::RSA},
      {"ed25519 and brainpool", ecdheECDSA, U16s{0x0807, 0x081A}, {}, KeyType::RSA},
      // Groups.
      {"no P-256", ecdheECDSA, {}, U16s{0x001D, 0x0018}, KeyType::RSA},
      {"empty group list", ecdheECDSA, {}, U16s{}, KeyType::RSA},
      {"P-256 among others", ecdheECDSA, {}, U16s{0x001D, 0x0017}, KeyType::ECDSA},
      // Suites at the edges of the rule.
      {"last TLS 1.3 suite", {0x1305}, {}, {}, KeyType::ECDSA},
      {"below TLS 1.3 suites", {0x1300}, {}, {}, KeyType::RSA},
      {"above TLS 1.3 suites", {0x1306}, {}, {}, KeyType::RSA},
      {"ECDHE-ECDSA AES-CBC", {0xC009}, {}, {}, KeyType::ECDSA},
      {"ECDHE-ECDSA AES-CBC-SHA384", {0xC024}, {}, {}, KeyType::ECDSA},
      {"ECDHE-ECDSA AES-CCM-8", {0xC0AF}, {}, {}, KeyType::ECDSA},
      {"ECDHE-ECDSA ChaCha20", {0xCCA9}, {}, {}, KeyType::ECDSA},
      {"ECDHE-ECDSA RC4 and 3DES", {0xC007, 0xC008}, {}, {}, KeyType::RSA},
      {"ECDH-ECDSA, static key", {0xC004, 0xC025, 0xC02D}, {}, {}, KeyType::RSA},
      {"neighbours of CCM", {0xC0AB, 0xC0B0}, {}, {}, KeyType::RSA},
      // All three together.
      {"all three allow", {0x002F, 0xC02B}, U16s{0x0401, 0x0403}, U16s{0x0017}, KeyType::ECDSA},
      {"groups refuse", {0xC02B}, U16s{0x0403}, U16s{0x001D}, KeyType::RSA},
      {"schemes refuse", {0xC02B}, U16s{0x0804}, U16s{0x0017}, KeyType::RSA},
  };
  for (const KeyCase& c : cases) {
    ClientHello hello;
    hello.cipherSuites = c.suites;
    // value_or below turns both an absent and an empty list into an empty vector, so this flag is
    // all that tells them apart.
    hello.hasSignatureAlgorithms = c.schemes.has_value();
    hello.signatureSchemes = c.schemes.value_or(U16s{});
    hello.hasSupportedGroups = c.groups.has_value();
    hello.groups = c.groups.value_or(U16s{});
    EXPECT_EQ(ChooseKeyType(hello), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vyn::acme
