// Request bodies as the endpoints bind them. A bound list written back with the JSON writer
// must bind to the same list again: the writer and the binder agree on every string the binder
// can produce, and the record rules of the endpoints follow from the bound list alone.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/handlers.hpp"
#include "check.hpp"
#include "firewall/partition.hpp"
#include "json/bind.hpp"
#include "json/scan.hpp"
#include "json/writer.hpp"

namespace {

using vyn::json::OptionalTexts;

template <class Req>
void checkRecord(std::string_view body, const vyn::Result<OptionalTexts>& bound) {
  auto req = vyn::agent::BindRequest<Req>(body);
  bool accepted = bound.ok() && bound->has_value() && (!Req::kMinOne || !(*bound)->empty());
  FUZZ_CHECK(req.ok() == accepted);
  if (accepted) FUZZ_CHECK(req->CIDRs == *bound);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto bound = vyn::json::BindStringList(body, "BlockRequest", "cidrs");

  checkRecord<vyn::agent::BlockRequest>(body, bound);
  checkRecord<vyn::agent::SyncRequest>(body, bound);
  if (!bound) return 0;

  vyn::json::Writer w;
  w.BeginObject().Key("cidrs");
  if (bound->has_value()) {
    w.BeginArray();
    for (std::string_view text : **bound) w.String(text);
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
  FUZZ_CHECK(!vyn::json::CheckDocument(w.str()));
  auto again = vyn::json::BindStringList(w.str(), "BlockRequest", "cidrs");
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == *bound);

  // What a handler does next with the list: an accepted list is split without losing a text.
  if (bound->has_value()) {
    auto parts = vyn::firewall::partitionCIDRs(**bound);
    if (parts) {
      std::size_t n = 0;
      vyn::firewall::ForEachByFamily(**bound, *parts, [&](std::string_view) { ++n; });
      FUZZ_CHECK(n == (*bound)->size() && parts->ipv4 + parts->ipv6 == n);
    } else {
      FUZZ_CHECK(parts.error().Kind() == vyn::ErrorKind::Invalid);
    }
  }
  return 0;
}
