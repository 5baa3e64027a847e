#include "firewall/listing.hpp"

#include <charconv>
#include <cstdint>
#include <initializer_list>

#include "firewall/address.hpp"
#include "json/value.hpp"

namespace vyn::firewall {

namespace {

using json::Kind;
using json::Value;

std::string_view kindName(Kind kind) {
  switch (kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "bool";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
  }
  return "value";
}

// A member as a record field decodes it: every occurrence of the key must have an acceptable
// kind, and the last one wins. A null value counts as the member being absent.
struct Field {
  const Value* value = nullptr;  // present and not null
  const Value* mismatch = nullptr;
};

Field field(const Value& object, std::string_view key, std::initializer_list<Kind> accepted) {
  Field result;
  for (const auto& [name, value] : object.members) {
    if (name != key) continue;
    bool ok = value.kind == Kind::Null;
    for (Kind kind : accepted) ok = ok || value.kind == kind;
    if (!ok && result.mismatch == nullptr) result.mismatch = &value;
    result.value = value.kind == Kind::Null ? nullptr : &value;
  }
  return result;
}

// An integer literal in the int64 range; a fraction or an exponent does not decode.
std::optional<std::int64_t> integerLiteral(const std::string& text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// {"prefix": {"addr": A, "len": N}} as "A/N"; nothing when the element is not of that shape or
// its address is empty.
std::optional<std::string> prefixElement(const Value& element) {
  if (element.kind != Kind::Object) return std::nullopt;
  Field prefix = field(element, "prefix", {Kind::Object});
  if (prefix.mismatch || !prefix.value) return std::nullopt;
  Field addr = field(*prefix.value, "addr", {Kind::String});
  Field len = field(*prefix.value, "len", {Kind::Number});
  if (addr.mismatch || len.mismatch || !addr.value || addr.value->text.empty()) {
    return std::nullopt;
  }
  std::int64_t length = 0;
  if (len.value) {
    std::optional<std::int64_t> parsed = integerLiteral(len.value->text);
    if (!parsed) return std::nullopt;
    length = *parsed;
  }
  return addr.value->text + "/" + std::to_string(length);
}

// A bare address as a host network, the text kept as nft wrote it.
std::optional<std::string> addressElement(const Value& element) {
  if (element.kind != Kind::String || element.text.empty()) return std::nullopt;
  std::optional<Family> family = AddressFamily(element.text);
  if (!family) return std::nullopt;
  return element.text + (*family == Family::IPv4 ? "/32" : "/128");
}

Error parseError(const Error& cause) { return Error::Wrap("failed to parse nft JSON: ", cause); }

Error mismatchError(const Value& found, std::string_view into) {
  return parseError(Error("json: cannot unmarshal " + std::string(kindName(found.kind)) + " into " +
                          std::string(into)));
}

}  // namespace

Result<json::OptionalStrings> parseNftJSON(std::string_view output) {
  Result<Value> document = json::Parse(output);
  if (!document) return parseError(document.error());
  if (document->kind == Kind::Null) return json::OptionalStrings{};
  if (document->kind != Kind::Object) return mismatchError(*document, "nftOutput");
  Field nftables = field(*document, "nftables", {Kind::Array});
  if (nftables.mismatch) return mismatchError(*nftables.mismatch, "nftOutput.nftables");

  json::OptionalStrings result;
  if (!nftables.value) return result;
  for (const Value& item : nftables.value->items) {
    if (item.kind != Kind::Object) continue;
    Field set = field(item, "set", {Kind::Object});
    if (set.mismatch || !set.value) continue;
    Field elem = field(*set.value, "elem", {Kind::Array});
    if (elem.mismatch || !elem.value) continue;
    for (const Value& element : elem.value->items) {
      std::optional<std::string> text = prefixElement(element);
      if (!text) text = addressElement(element);
      if (!text) continue;
      if (!result) result.emplace();
      result->push_back(std::move(*text));
    }
  }
  return result;
}

}  // namespace vyn::firewall
