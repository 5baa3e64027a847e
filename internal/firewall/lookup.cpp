#include "firewall/lookup.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <span>
#include <variant>
#include <vector>

#include "firewall/nft_run.hpp"
#include "firewall/range_blocks.hpp"
#include "firewall/readiness.hpp"
#include "firewall/service.hpp"

namespace vyn::firewall {

namespace {

// In inet_ntop's text one host always reads the same (2001:DB8:0::1 is 2001:db8::1), whichever
// way the caller wrote it.
std::string addressText(int af, const std::uint8_t* bytes) {
  char text[INET6_ADDRSTRLEN];
  inet_ntop(af, bytes, text, sizeof text);
  return text;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One element of nft's list, split into its words; a quoted word (a comment) keeps its blanks
// and loses its quotes.
std::vector<std::string_view> words(std::string_view element) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < element.size()) {
    if (isBlank(element[at])) {
      ++at;
      continue;
    }
    std::size_t end;
    if (element[at] == '"') {
      end = element.find('"', at + 1);
      if (end == std::string_view::npos) end = element.size();
      out.push_back(element.substr(at + 1, end - at - 1));
      at = end + 1;
      continue;
    }
    end = at;
    while (end < element.size() && !isBlank(element[end])) ++end;
    out.push_back(element.substr(at, end - at));
    at = end;
  }
  return out;
}

// The elements between "elements = {" and its "}", split at the commas outside quotes.
std::optional<std::vector<std::string_view>> elementsOf(std::string_view output) {
  constexpr std::string_view kOpen = "elements = {";
  std::size_t open = output.find(kOpen);
  if (open == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> out;
  bool quoted = false;
  std::size_t begin = open + kOpen.size();
  for (std::size_t at = begin; at < output.size(); ++at) {
    char c = output[at];
    if (c == '"') quoted = !quoted;
    if (quoted || (c != ',' && c != '}')) continue;
    out.push_back(output.substr(begin, at - begin));
    if (c == '}') return out;
    begin = at + 1;
  }
  return std::nullopt;  // cut short
}

bool holds(const Network& network, const Network& host) {
  const std::size_t whole = network.length / 8, rest = network.length % 8;
  if (!std::equal(network.address.begin(), network.address.begin() + whole, host.address.begin())) {
    return false;
  }
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff00u >> rest);
  return (host.address[whole] & mask) == network.address[whole];
}

std::optional<std::string> holding(std::vector<std::string> candidates, const Network& host) {
  for (std::string& cidr : candidates) {
    std::optional<Network> network = CIDRNetwork(cidr);
    if (network && holds(*network, host)) return std::move(cidr);
  }
  return std::nullopt;
}

// The element's network that holds the host, as the listing would give it.
std::optional<std::string> networkHolding(std::string_view value, const Network& host) {
  std::vector<std::string> candidates;
  if (value.find('/') != std::string_view::npos) {
    candidates.emplace_back(value);
  } else if (std::size_t dash = value.find('-'); dash != std::string_view::npos) {
    candidates = RangeBlocks(value.substr(0, dash), value.substr(dash + 1));
  } else if (ParseIPv4(value)) {
    candidates.push_back(std::string(value) + "/32");
  } else {
    candidates.push_back(std::string(value) + "/128");
  }
  return holding(std::move(candidates), host);
}

std::optional<Network> hostOf(const LookupAddress& address) {
  return CIDRNetwork(address.text + (address.family == Family::IPv4 ? "/32" : "/128"));
}

using U128 = unsigned __int128;

U128 valueOf(std::span<const std::uint8_t> bytes) {
  U128 value = 0;
  for (std::uint8_t b : bytes) value = value << 8 | b;
  return value;
}

std::vector<std::uint8_t> bytesOf(U128 value, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = size; i-- > 0; value >>= 8) bytes[i] = static_cast<std::uint8_t>(value);
  return bytes;
}

// What the kernel tells of the address: the network that holds it; no network when no interval
// of the set holds it, or the set is not there; nothing when it gives no answer, or one that
// does not hold together, and nft is to be asked instead.
//
// The queries block the caller's event loop, but only for a moment each: the kernel answers
// them at once (QuerySetElement). They are not one transaction: a change made between them is
// seen by the later ones only, and the answer may then not hold together, or name the network
// as it was or became.
std::optional<LookupAnswer> askKernel(const ElementQueryFunc& query, const LookupAddress& address) {
  std::vector<std::uint8_t> bytes;
  if (address.family == Family::IPv4) {
    if (auto v4 = ParseIPv4(address.text)) bytes.assign(v4->begin(), v4->end());
  } else if (auto v6 = ParseIPv6(address.text)) {
    bytes.assign(v6->begin(), v6->end());
  }
  const std::optional<Network> host = hostOf(address);
  if (bytes.empty() || !host) return std::nullopt;
  const std::size_t size = bytes.size();
  const int af = address.family == Family::IPv4 ? AF_INET : AF_INET6;
  const U128 top = size == 4 ? U128{0xffffffff} : ~U128{0};
  const U128 x = valueOf(bytes);

  // Outer nothing: no usable answer. Inner nothing: no such element.
  auto ask = [&](U128 key, bool end) -> std::optional<std::optional<SetElement>> {
    Result<ElementAnswer> got = query(address.family, bytesOf(key, size), end);
    if (!got) return std::nullopt;
    if (std::holds_alternative<NoSuchElement>(*got)) return std::optional<SetElement>();
    SetElement& element = std::get<SetElement>(*got);
    if (element.key.size() != size || element.intervalEnd != end) return std::nullopt;
    return std::optional<SetElement>(std::move(element));
  };

  std::optional<std::optional<SetElement>> start = ask(x, false);
  if (!start) return std::nullopt;
  if (!*start) return LookupAnswer{};
  const SetElement& element = **start;
  const U128 first = valueOf(element.key);
  if (first > x) return std::nullopt;

  // The kernel gives the END element at the very address asked for before any other, and at an
  // interval's first address the END of an interval just before it may sit beside the START.
  // So the end is asked for past the first address, inside the interval, where no element sits.
  std::optional<U128> last;    // the interval's last address, once known
  std::optional<U128> inside;  // where to ask for its end
  if (x == top) {
    last = top;
  } else if (x > first) {
    inside = x;
  } else {
    // The next address is in the same interval, or starts another, or is in none.
    std::optional<std::optional<SetElement>> next = ask(x + 1, false);
    if (!next) return std::nullopt;
    const std::optional<U128> nextFirst =
        *next ? std::optional<U128>(valueOf((*next)->key)) : std::nullopt;
    if (!nextFirst || *nextFirst == x + 1) {
      last = x;
    } else if (*nextFirst == first) {
      inside = x + 1;
    } else {
      return std::nullopt;
    }
  }
  if (inside) {
    std::optional<std::optional<SetElement>> end = ask(*inside, true);
    if (!end) return std::nullopt;
    if (*end) {
      const U128 after = valueOf((*end)->key);
      if (after <= *inside) return std::nullopt;
      last = after - 1;
    } else {
      // An interval that runs to the last address has no END; the one that holds the last
      // address must then be this one.
      std::optional<std::optional<SetElement>> atTop = ask(top, false);
      if (!atTop || !*atTop || valueOf((*atTop)->key) != first) return std::nullopt;
      last = top;
    }
  }

  // As the listing gives it: the interval's one CIDR block, or the block of a range that holds
  // the address.
  std::optional<std::string> cidr =
      holding(RangeBlocks(addressText(af, bytesOf(first, size).data()),
                          addressText(af, bytesOf(*last, size).data())),
              *host);
  if (!cidr) return std::nullopt;
  LookupAnswer answer{std::move(cidr), std::nullopt, element.comment};
  if (element.timeoutMs) {
    answer.expiresIn = element.expirationMs.value_or(*element.timeoutMs) / 1000;
  }
  return answer;
}

}  // namespace

std::optional<LookupAddress> ParseLookupAddress(std::string_view text) {
  if (auto v4 = ParseIPv4(text))
    return LookupAddress{Family::IPv4, addressText(AF_INET, v4->data())};
  auto v6 = ParseIPv6(text);
  if (!v6) return std::nullopt;
  if (IsIPv4Mapped(*v6)) return LookupAddress{Family::IPv4, addressText(AF_INET, v6->data() + 12)};
  return LookupAddress{Family::IPv6, addressText(AF_INET6, v6->data())};
}

Result<LookupAnswer> ReadLookupAnswer(std::string_view output, const LookupAddress& address) {
  const std::optional<Network> host = hostOf(address);
  const Error unread("nft's answer names no network that holds the address");
  std::optional<std::vector<std::string_view>> elements = elementsOf(output);
  if (!host || !elements) return unread;
  for (std::string_view element : *elements) {
    std::vector<std::string_view> w = words(element);
    if (w.empty()) continue;
    std::optional<std::string> cidr = networkHolding(w[0], *host);
    if (!cidr) continue;
    LookupAnswer answer{std::move(cidr), std::nullopt, std::nullopt};
    auto comment = std::find(w.begin() + 1, w.end(), "comment");
    if (comment != w.end() && comment + 1 != w.end()) answer.reason = std::string(comment[1]);
    return answer;
  }
  return unread;
}

namespace {

// What keeps nft from looking in the address's set, in the readiness check's words; nothing
// when the table and the set are there, with the type that takes the address. The interval
// flag does not matter here: a set without it is looked in all the same.
std::optional<std::string> missing(const RulesetShape& shape, Family family) {
  if (!shape.readable) return "nft's listing of the ruleset could not be read";
  if (!shape.table) return "table bridge vyn_firewall is missing";
  const std::string set(detail::SetOf(family));
  const std::string type = family == Family::IPv4 ? "ipv4_addr" : "ipv6_addr";
  auto it = shape.sets.find(set);
  if (it == shape.sets.end()) return "set " + set + " is missing";
  if (it->second.type != type) {
    return "set " + set + " has type " + (it->second.type.empty() ? "(none)" : it->second.type) +
           ", not " + type;
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<Result<LookupAnswer>> Service::Lookup(const LookupAddress& address) const {
  const std::string failed = "failed to look up " + address.text + ": ";
  // The kernel may refuse to be asked (no CAP_NET_ADMIN): nft then answers, as slowly as it
  // does, and with the errors it always gave.
  std::optional<LookupAnswer> told;
  if (ElementQuery) told = askKernel(ElementQuery, address);
  if (told && told->cidr) co_return *told;
  if (!told) {
    detail::NftInvocation get{
        {"get", "element", std::string(detail::kFamily), std::string(detail::kTable),
         std::string(detail::SetOf(address.family)), "{ " + address.text + " }"},
        nullptr};
    CommandResult result = co_await detail::RunNft(*this, "lookup", std::move(get));
    if (!result.error) {
      Result<LookupAnswer> answer = ReadLookupAnswer(result.output, address);
      if (!answer) co_return Error::Wrap(failed, answer.error());
      co_return answer;
    }
    if (!detail::Refused(result)) co_return Error::Wrap(failed, detail::RunError(result));
  }

  // The kernel's ENOENT, and nft's "No such file or directory", are the same for an address
  // that no network holds and for a set or table that is not there; only the ruleset tells
  // which.
  CommandResult look = co_await detail::RunNft(*this, "check", detail::StructureListing());
  if (look.error) {
    co_return Error::Wrap(failed + "failed to read the ruleset: ", detail::RunError(look));
  }
  RulesetShape shape = ReadRuleset(look.output);
  rememberFlags(shape);
  if (std::optional<std::string> problem = missing(shape, address.family)) {
    co_return Error(failed + *problem);
  }
  co_return LookupAnswer{};
}

}  // namespace vyn::firewall
