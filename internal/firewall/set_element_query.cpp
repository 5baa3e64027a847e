/*
 * Asks the kernel over netlink for one element of an nftables set, so that no nft process has to
 * run. QuerySetElement opens a socket for the one call, sends the message that ElementRequest
 * builds, and hands the datagrams it receives to an ElementReplyReader until that gives an answer
 * or an error. The reader holds the element between datagrams and releases it only when the
 * acknowledgement arrives, so one reader must see the whole reply in order. Parsing works on views
 * into the received datagram, and what goes into the answer is copied out of them. The exchange
 * blocks the calling thread while it waits.
 */
#include "firewall/set_element_query.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
// The kernel's own definitions of the messages (UAPI), after the C library's: they defer to it
// for what both define.
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/sys_error.hpp"
#include "firewall/nft_run.hpp"

namespace vyn::firewall {

namespace {

using Bytes = std::span<const std::uint8_t>;

// Fields are copied in and out rather than cast to: nothing promises the bytes are aligned.
template <class T>
T fieldAt(Bytes bytes, std::size_t at) {
  // Nothing is checked here: the caller must have made sure that sizeof(T) bytes follow at.
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

// resize and memcpy rather than insert: g++ 12 at -O3 takes the insert into a fresh vector
// for an overflow and fails the build.
void appendBytes(std::vector<std::uint8_t>& out, const void* data, std::size_t size) {
  // An offset, as resize may move the buffer.
  const std::size_t at = out.size();
  out.resize(at + size);
  // An empty value may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (size > 0) std::memcpy(out.data() + at, data, size);
}

// Copies the value as it lies in memory, so a field that goes out in network byte order must be
// converted by the caller first.
template <class T>
void append(std::vector<std::uint8_t>& out, const T& value) {
  appendBytes(out, &value, sizeof value);
}

// Netlink aligns to 4 bytes, so 17 bytes become 20. The size counts from the start of the buffer,
// which therefore has to be the start of the message.
void pad(std::vector<std::uint8_t>& out) { out.resize(NLMSG_ALIGN(out.size()), 0); }

// The length in the header covers header and value but not the padding: a 16-byte key gives 20, a
// 13-byte string gives 17 and takes up 20. Header and value together must fit the 16-bit length.
void putAttribute(std::vector<std::uint8_t>& out, std::uint16_t type, Bytes value) {
  append(out, nlattr{static_cast<std::uint16_t>(NLA_HDRLEN + value.size()), type});
  appendBytes(out, value.data(), value.size());
  pad(out);
}

// The closing NUL is part of the value and counts in its length.
void putString(std::vector<std::uint8_t>& out, std::uint16_t type, std::string_view text) {
  std::vector<std::uint8_t> value(text.begin(), text.end());
  value.push_back(0);
  putAttribute(out, type, value);
}

// Opens a nested attribute; closeNested writes its length once its content is in.
std::size_t openNested(std::vector<std::uint8_t>& out, std::uint16_t type) {
  // The offset of the header, not a pointer to it, since later appends may move the buffer.
  const std::size_t at = out.size();
  append(out, nlattr{0, static_cast<std::uint16_t>(type | NLA_F_NESTED)});
  return at;
}

// The length is the first field of nlattr, so it is written right at the offset openNested
// returned. It covers everything appended since, padding of the children included, so inner
// attributes must be closed before outer ones.
void closeNested(std::vector<std::uint8_t>& out, std::size_t at) {
  const auto length = static_cast<std::uint16_t>(out.size() - at);
  std::memcpy(out.data() + at, &length, sizeof length);
}

// The high byte names the netfilter subsystem, the low byte the message within it.
constexpr std::uint16_t messageType(std::uint8_t message) {
  return static_cast<std::uint16_t>(NFNL_SUBSYS_NFTABLES << 8 | message);
}

// The attributes of bytes in order, each as its type (flags cleared) and value; false when
// one runs past the end or is shorter than its own header.
template <class Visit>
bool eachAttribute(Bytes bytes, Visit visit) {
  while (!bytes.empty()) {
    if (bytes.size() < NLA_HDRLEN) return false;
    const auto header = fieldAt<nlattr>(bytes, 0);
    // Refusing a length shorter than the header also keeps the loop moving: a length of 0 would
    // leave bytes as it is forever.
    if (header.nla_len < NLA_HDRLEN || header.nla_len > bytes.size()) return false;
    const auto type = static_cast<std::uint16_t>(header.nla_type & NLA_TYPE_MASK);
    // A visitor that returns false ends the walk, and the caller sees the same false as for a
    // broken attribute.
    if (!visit(type, bytes.subspan(NLA_HDRLEN, header.nla_len - NLA_HDRLEN))) return false;
    // The last attribute may come without its padding: with 7 bytes left and a length of 7, the
    // aligned step would be 8, so it is cut to what is there.
    bytes = bytes.subspan(std::min<std::size_t>(NLA_ALIGN(header.nla_len), bytes.size()));
  }
  return true;
}

// Reads a big-endian 64-bit count, whatever the host's byte order: six zero bytes, then 0x03 0xE8,
// give 1000. A value of another size, or one that would turn negative as a signed number, gives
// nothing.
std::optional<std::int64_t> milliseconds(Bytes value) {
  if (value.size() != sizeof(std::uint64_t)) return std::nullopt;
  std::uint64_t big = 0;
  for (std::uint8_t b : value) big = big << 8 | b;
  if (big > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(big);
}

// nft's user data: records of a type byte, a length byte and the value. Its comment (type 0)
// ends at a NUL.
std::optional<std::optional<std::string>> commentOf(Bytes userData) {
  // The outer optional is empty when the records are malformed, the inner one when they are sound
  // but hold no comment. The bytes 0, 3, 'h', 'i', 0 give "hi".
  constexpr std::uint8_t kComment = 0;
  std::optional<std::string> comment;
  while (!userData.empty()) {
    // The size is tested first, so that the subtraction of 2 cannot wrap around.
    if (userData.size() < 2 || userData[1] > userData.size() - 2) return std::nullopt;
    Bytes value = userData.subspan(2, userData[1]);
    if (userData[0] == kComment) {
      auto end = std::find(value.begin(), value.end(), std::uint8_t{0});
      // An empty text counts as no comment.
      if (end != value.begin()) comment.emplace(value.begin(), end);
    }
    userData = userData.subspan(2 + value.size());
  }
  return comment;
}

// Collects the fields of one element. The key is required and must have the size of the set's
// addresses; a timeout, expiration or comment the kernel did not send is not an error.
Result<SetElement> readElement(Bytes attributes, std::size_t keySize) {
  const Error malformed("the kernel's element is malformed");
  SetElement element;
  bool keyRead = false;
  bool sound = eachAttribute(attributes, [&](std::uint16_t type, Bytes value) {
    switch (type) {
      case NFTA_SET_ELEM_KEY:
        return eachAttribute(value, [&](std::uint16_t dataType, Bytes data) {
          if (dataType != NFTA_DATA_VALUE) return true;
          element.key.assign(data.begin(), data.end());
          keyRead = true;
          return data.size() == keySize;
        });
      case NFTA_SET_ELEM_FLAGS:
        if (value.size() != sizeof(std::uint32_t)) return false;
        // The flags travel in network byte order.
        element.intervalEnd = (ntohl(fieldAt<std::uint32_t>(value, 0)) & NFT_SET_ELEM_INTERVAL_END);
        return true;
      case NFTA_SET_ELEM_TIMEOUT:
        element.timeoutMs = milliseconds(value);
        return element.timeoutMs.has_value();
      case NFTA_SET_ELEM_EXPIRATION:
        element.expirationMs = milliseconds(value);
        return element.expirationMs.has_value();
      case NFTA_SET_ELEM_USERDATA:
        if (auto comment = commentOf(value)) {
          element.comment = std::move(*comment);
          return true;
        }
        return false;
      // Attributes that are not used here are passed over, so an element that carries further ones
      // is still read.
      default:
        return true;
    }
  });
  if (!sound) return malformed;
  if (!keyRead) return Error("the kernel's element has no key");
  return element;
}

// An NFT_MSG_NEWSETELEM message's payload: the one element of its list.
Result<SetElement> readElementMessage(Bytes payload, std::size_t keySize) {
  const Error malformed("the kernel's element message is malformed");
  if (payload.size() < sizeof(nfgenmsg)) return malformed;
  // Views into the payload, valid only as long as the datagram's buffer is left alone.
  std::vector<Bytes> elements;
  bool sound = eachAttribute(payload.subspan(sizeof(nfgenmsg)), [&](std::uint16_t type, Bytes v) {
    if (type != NFTA_SET_ELEM_LIST_ELEMENTS) return true;
    return eachAttribute(v, [&](std::uint16_t itemType, Bytes item) {
      if (itemType == NFTA_LIST_ELEM) elements.push_back(item);
      return true;
    });
  });
  if (!sound) return malformed;
  // The request names one key, so an empty list or a longer one is not an answer to it.
  if (elements.size() != 1) {
    return Error("the kernel answered " + std::to_string(elements.size()) + " elements, not one");
  }
  return readElement(elements.front(), keySize);
}

// Closes the descriptor on every way out.
struct Socket {
  int fd;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

constexpr std::size_t kMaxDatagram = 16 * 1024;  // an element and its acknowledgement are < 1 KiB
// Seconds and microseconds. It limits each wait in recv, not the query as a whole.
constexpr timeval kAnswerTime{2, 0};

}  // namespace

// Builds the whole message: netlink header, nf_tables header, table and set names, then a list
// with one element that holds the key. The key is sent as given, so its bytes must already be in
// the order the set stores.
std::vector<std::uint8_t> ElementRequest(std::string_view table, std::string_view set, Bytes key,
                                         bool intervalEnd, std::uint32_t seq) {
  std::vector<std::uint8_t> out;
  nlmsghdr header{};
  header.nlmsg_type = messageType(NFT_MSG_GETSETELEM);
  // With NLM_F_ACK the kernel acknowledges success too. ElementReplyReader takes that as the end
  // of the reply; without it a found element would be held until the receive timeout.
  header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  header.nlmsg_seq = seq;
  append(out, header);
  append(out, nfgenmsg{NFPROTO_BRIDGE, NFNETLINK_V0, htons(0)});
  putString(out, NFTA_SET_ELEM_LIST_TABLE, table);
  putString(out, NFTA_SET_ELEM_LIST_SET, set);
  const std::size_t list = openNested(out, NFTA_SET_ELEM_LIST_ELEMENTS);
  const std::size_t element = openNested(out, NFTA_LIST_ELEM);
  const std::size_t keyAt = openNested(out, NFTA_SET_ELEM_KEY);
  putAttribute(out, NFTA_DATA_VALUE, key);
  closeNested(out, keyAt);
  // The flag belongs to the element, beside the key, so it goes in after the key is closed and
  // before the element is.
  if (intervalEnd) {
    const std::uint32_t flags = htonl(NFT_SET_ELEM_INTERVAL_END);
    putAttribute(out, NFTA_SET_ELEM_FLAGS,
                 Bytes(reinterpret_cast<const std::uint8_t*>(&flags), sizeof flags));
  }
  closeNested(out, element);
  closeNested(out, list);
  // The total is known only now, and nlmsg_len is the header's first field. For table
  // "vyn_firewall", set "smtp_blocked_v4" and a 4-byte key it is 80, or 88 with the interval end
  // flag.
  const auto length = static_cast<std::uint32_t>(out.size());
  std::memcpy(out.data(), &length, sizeof length);
  return out;
}

// Returns nothing while the acknowledgement is still to come, and keeps an element already read in
// element_ for the next call. An answer moves that element out, so a reader serves one query.
std::optional<Result<ElementAnswer>> ElementReplyReader::Read(Bytes datagram) {
  const Error malformed("the kernel's answer is malformed");
  while (!datagram.empty()) {
    if (datagram.size() < sizeof(nlmsghdr)) return malformed;
    const auto header = fieldAt<nlmsghdr>(datagram, 0);
    if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > datagram.size()) {
      return malformed;
    }
    Bytes payload = datagram.subspan(sizeof(nlmsghdr), header.nlmsg_len - sizeof(nlmsghdr));
    // Stepping on before the message is looked at lets the continue statements below skip it
    // without looping on it.
    datagram =
        datagram.subspan(std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), datagram.size()));
    if (header.nlmsg_seq != seq_ || header.nlmsg_pid != portId_) continue;

    if (header.nlmsg_type == NLMSG_ERROR) {
      if (payload.size() < sizeof(int)) return malformed;
      const int code = fieldAt<int>(payload, 0);
      // Code 0 is the acknowledgement: the query is done, with the element if one came before.
      if (code == 0) {
        if (element_) return ElementAnswer{std::move(*element_)};
        return ElementAnswer{NoSuchElement{}};
      }
      // The kernel gives ENOENT for a missing table or set as well, so NoSuchElement alone does
      // not show that the set exists.
      if (code == -ENOENT && !element_) return ElementAnswer{NoSuchElement{}};
      // Errors come as negative errno values. INT_MIN is refused because -code would overflow.
      if (code >= 0 || code == INT_MIN) return malformed;
      return SysError("the kernel refused the", "query", -code);
    }
    if (header.nlmsg_type == NLMSG_NOOP) continue;
    if (header.nlmsg_type != messageType(NFT_MSG_NEWSETELEM)) {
      return Error("the kernel answered a message of type " + std::to_string(header.nlmsg_type));
    }
    if (element_) return Error("the kernel answered more than one element");
    Result<SetElement> element = readElementMessage(payload, keySize_);
    if (!element) return element.error();
    element_ = std::move(*element);
  }
  return std::nullopt;
}

// Blocks until the kernel answers or a wait runs out. The address must be 4 bytes for IPv4 and 16
// for IPv6; intervalEnd asks for the element that ends an interval instead of one that starts it.
Result<ElementAnswer> QuerySetElement(Family family, Bytes address, bool intervalEnd) {
  const std::size_t keySize = family == Family::IPv4 ? 4 : 16;
  if (address.size() != keySize) return Error("an address of the wrong size for its set");
  const std::string set(detail::SetOf(family));
  const std::string what = "set " + set;

  Socket sock{::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER)};
  if (sock.fd < 0) return SysError("open netlink for", what, errno);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  socklen_t localSize = sizeof local;
  // Binding to port 0 has the kernel choose a free port, which the answer is addressed to.
  if (::bind(sock.fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::getsockname(sock.fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0) {
    return SysError("bind netlink for", what, errno);
  }
  if (::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &kAnswerTime, sizeof kAnswerTime) != 0) {
    return SysError("set a receive timeout on netlink for", what, errno);
  }

  constexpr std::uint32_t kSeq = 1;  // the socket is this query's alone
  const std::vector<std::uint8_t> request =
      ElementRequest(detail::kTable, set, address, intervalEnd, kSeq);
  // The port stays 0, which is the kernel's own address.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.fd, request.data(), request.size(), 0,
               reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    return SysError("query", what, errno);
  }

  // getsockname has put the port the kernel chose into local; replies addressed to another port
  // are skipped.
  ElementReplyReader reader(kSeq, local.nl_pid, keySize);
  std::vector<std::uint8_t> buffer(kMaxDatagram);
  for (;;) {
    // MSG_TRUNC makes recv return the datagram's full length even when the buffer holds less, so
    // that the size check below can tell a cut answer from a whole one.
    const ssize_t got = ::recv(sock.fd, buffer.data(), buffer.size(), MSG_TRUNC);
    if (got < 0) {
      // A signal interrupted the wait; the next recv starts with the full timeout again.
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return Error("the kernel did not answer the query of " + what + " in time");
      }
      return SysError("read the answer of", what, errno);
    }
    if (static_cast<std::size_t>(got) > buffer.size()) {
      return Error("the kernel's answer for " + what + " is too large");
    }
    if (auto answer = reader.Read(Bytes(buffer.data(), static_cast<std::size_t>(got)))) {
      // The optional says that the reply is complete, the Result inside it whether it is an answer
      // or an error; an error gets the set's name in front.
      if (!*answer) return Error::Wrap(what + ": ", answer->error());
      return std::move(**answer);
    }
  }
}

}  // namespace vyn::firewall
