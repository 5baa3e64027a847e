// The nft listing reader. Every network it accepts is "address/length" with the length a
// 64-bit integer, and a listing rebuilt from those networks as prefix elements reads back the
// same networks in the same order. The reading with expiry times gives the same networks.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "firewall/listing.hpp"
#include "json/writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = vyn::firewall::parseNftJSON(text);
  if (!parsed) {
    FUZZ_CHECK(parsed.error().Message().starts_with("failed to parse nft JSON: "));
    return 0;
  }
  auto entries = vyn::firewall::parseNftEntries(text);
  FUZZ_CHECK(entries.ok() && entries->has_value() == parsed->has_value());
  if (!parsed->has_value()) return 0;
  FUZZ_CHECK(!(*parsed)->empty());
  FUZZ_CHECK((*entries)->size() == (*parsed)->size());
  for (std::size_t i = 0; i < (*parsed)->size(); ++i) {
    FUZZ_CHECK((**entries)[i].cidr == (**parsed)[i]);
  }

  vyn::json::Writer w;
  w.BeginObject().Key("nftables").BeginArray().BeginObject().Key("set").BeginObject();
  w.Key("elem").BeginArray();
  for (const std::string& network : **parsed) {
    std::size_t slash = network.rfind('/');
    FUZZ_CHECK(slash != std::string::npos && slash > 0);
    std::int64_t length = 0;
    const char* first = network.data() + slash + 1;
    const char* last = network.data() + network.size();
    auto [end, ec] = std::from_chars(first, last, length);
    FUZZ_CHECK(ec == std::errc() && end == last);
    w.BeginObject().Key("prefix").BeginObject();
    w.Key("addr").String(std::string_view(network).substr(0, slash)).Key("len").Int(length);
    w.EndObject().EndObject();
  }
  w.EndArray().EndObject().EndObject().EndArray().EndObject();

  auto again = vyn::firewall::parseNftJSON(w.str());
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == *parsed);
  return 0;
}
