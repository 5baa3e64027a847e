#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "firewall/address.hpp"

namespace vyn::firewall {

// One element of an interval set as the kernel keeps it. An interval is two elements: its
// first address, and (intervalEnd) the first address after it, which carries nothing else.
struct SetElement {
  std::vector<std::uint8_t> key;  // the address, in network order
  bool intervalEnd = false;
  std::optional<std::int64_t> timeoutMs;     // the whole timeout it was given
  std::optional<std::int64_t> expirationMs;  // what is left of it
  std::optional<std::string> comment;
  bool operator==(const SetElement&) const = default;
};

// The kernel has no such element (ENOENT). It says so alike when the table or the set is not
// there.
struct NoSuchElement {
  bool operator==(const NoSuchElement&) const = default;
};

using ElementAnswer = std::variant<SetElement, NoSuchElement>;

// Asks the kernel for one element of the set of family (smtp_blocked_v4 or smtp_blocked_v6 of
// bridge vyn_firewall) by an address (4 or 16 bytes, network order), as the kernel looks it up.
// Without intervalEnd: the START of the interval that holds the address. With it: an END at the
// address itself if there is one (the end of the interval just before), else the END of the
// interval that holds the address, of which one that runs to the last address has none. Any
// error but ENOENT is an Error.
using ElementQueryFunc = std::function<Result<ElementAnswer>(
    Family family, std::span<const std::uint8_t> address, bool intervalEnd)>;

// The element query over a netlink socket of the caller's own (NETLINK_NETFILTER), which needs
// CAP_NET_ADMIN in the network namespace. It blocks, but only for a moment: the kernel answers
// a single-element get while it handles the request, within the send, so the reply is already
// queued when it is read. An answer that does not come within 2 s is an error all the same.
Result<ElementAnswer> QuerySetElement(Family family, std::span<const std::uint8_t> address,
                                      bool intervalEnd);

// The bytes of one NFT_MSG_GETSETELEM request (bridge family, acknowledged, not a dump) for the
// key in the table's set.
std::vector<std::uint8_t> ElementRequest(std::string_view table, std::string_view set,
                                         std::span<const std::uint8_t> key, bool intervalEnd,
                                         std::uint32_t seq);

// Reads the kernel's answer to one ElementRequest, a datagram at a time: at most one element,
// then the acknowledgement, or an error alone. Messages of another sequence number or port are
// skipped. Whatever the bytes, nothing outside them is read.
class ElementReplyReader {
 public:
  // keySize: the bytes of the set's key, which the element's key must have.
  ElementReplyReader(std::uint32_t seq, std::uint32_t portId, std::size_t keySize)
      : seq_(seq), portId_(portId), keySize_(keySize) {}

  // The answer once a datagram has completed it; nothing while more is to come. The kernel's
  // acknowledgement with no element before it is NoSuchElement too: that is how it answers for
  // the end of an interval that runs to the last address and so has none.
  std::optional<Result<ElementAnswer>> Read(std::span<const std::uint8_t> datagram);

 private:
  std::uint32_t seq_;
  std::uint32_t portId_;
  std::size_t keySize_;
  std::optional<SetElement> element_;
};

}  // namespace vyn::firewall
