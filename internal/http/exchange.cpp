#include "http/exchange.hpp"

#include <boost/beast/core/string.hpp>

#include "base/text.hpp"
#include "http/authority.hpp"

namespace vyn::http {
namespace {

Response plainAnswer(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  r.written = true;
  r.closeConnection = true;
  return r;
}

Response jsonAnswer(int status, const std::string& body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  r.body = body;
  r.written = true;
  r.closeConnection = true;
  return r;
}

// Optional white space around a field value or list element (RFC 9110 5.6.3).
constexpr std::string_view kOWS = " \t";

enum class Coding { None, Chunked, Ambiguous, Unsupported };

// RFC 9112 6.1 and 6.3: only a body coded exactly once as chunked has a length the agent can
// know. A list that does not end in chunked, names it twice (the inner framing would be left in
// the stream) or has an empty element leaves the length open to a second reading: a proxy in
// front could frame the bytes differently, and what the agent took for a body, or for the next
// request, would be another. HTTP/1.0 knows no transfer codings at all. Codings before chunked
// are well framed but not implemented.
Coding transferCoding(const Request& req) {
  bool any = false, empty = false, chunkedTwice = false, chunked = false;
  std::size_t count = 0;
  std::string_view last;
  for (const auto& field : req) {
    if (field.name() != bhttp::field::transfer_encoding) continue;
    any = true;
    std::string_view v(field.value().data(), field.value().size());
    for (;;) {
      std::size_t comma = v.find(',');
      std::string_view item = Trim(v.substr(0, comma), kOWS);
      empty = empty || item.empty();
      ++count;
      if (beast::iequals(item, "chunked")) {
        chunkedTwice = chunkedTwice || chunked;
        chunked = true;
      }
      last = item;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  if (!any) return Coding::None;
  if (empty || chunkedTwice || req.version() < 11 || !beast::iequals(last, "chunked")) {
    return Coding::Ambiguous;
  }
  return count == 1 ? Coding::Chunked : Coding::Unsupported;
}

// RFC 9112 3.2: an HTTP/1.1 request names its host in exactly one Host field, and no request
// may carry two or an invalid one. An absolute-form target must name a valid one too, since it
// takes the Host field's place.
bool hostIsValid(const Request& req) {
  std::size_t hosts = 0;
  for (const auto& field : req) {
    if (field.name() != bhttp::field::host) continue;
    if (++hosts > 1 || !ValidAuthority({field.value().data(), field.value().size()})) return false;
  }
  if (req.version() >= 11 && hosts == 0) return false;
  SplitTarget target = SplitRequestTarget({req.target().data(), req.target().size()});
  return !target.absolute || ValidAuthority(target.authority);
}

std::optional<Response> http1Refusal(const Request& req) {
  if (!hostIsValid(req)) return plainAnswer(400, "400 Bad Request");
  switch (transferCoding(req)) {
    case Coding::Ambiguous:
      return plainAnswer(400, "400 Bad Request");
    case Coding::Unsupported:
      return plainAnswer(501, "501 Not Implemented");
    case Coding::None:
    case Coding::Chunked:
      break;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Response> Refusal(const Parsed& parsed, const Limits& limits) {
  switch (parsed.failure) {
    case ParseFailure::BodyTooLarge:
      return jsonAnswer(413, limits.tooLargeBody);
    case ParseFailure::HeaderTooLarge:
      return plainAnswer(431, "431 Request Header Fields Too Large");
    case ParseFailure::VersionNotSupported:
      return plainAnswer(505, "505 HTTP Version Not Supported");
    case ParseFailure::Malformed:
      return plainAnswer(400, "400 Bad Request");
    case ParseFailure::None:
      break;
  }
  const Request& req = *parsed.head;
  if (parsed.http1) {
    if (auto refused = http1Refusal(req)) return refused;
  }
  if (auto it = req.find(bhttp::field::content_length); it != req.end()) {
    std::uint64_t n = 0;
    for (char ch : it->value()) {
      if (ch < '0' || ch > '9' || n > limits.bodyLimit) return plainAnswer(400, "400 Bad Request");
      n = n * 10 + static_cast<std::uint64_t>(ch - '0');
    }
    if (n > limits.bodyLimit) return jsonAnswer(413, limits.tooLargeBody);
  }
  return std::nullopt;
}

Response BodyRefusal(const Error& err, const Limits& limits) {
  switch (err.Kind()) {
    case ErrorKind::TooLarge:
      return jsonAnswer(413, limits.tooLargeBody);
    case ErrorKind::FieldsTooLarge:
      return plainAnswer(431, "431 Request Header Fields Too Large");
    case ErrorKind::Busy:
      return jsonAnswer(503, limits.busyBody);
    case ErrorKind::Invalid:
      return plainAnswer(400, "400 Bad Request");
    default: {
      Response r;
      r.status = 499;  // nginx's "client closed request": shows in the access log
      r.written = true;
      r.suppress = true;
      r.closeConnection = true;
      return r;
    }
  }
}

bool RefuseEarly(const Parsed& parsed, const Limits& limits, bool shuttingDown, TimePoint now,
                 Outcome& out) {
  auto refused = Refusal(parsed, limits);
  if (!refused) return false;
  out = Conclude(std::move(*refused), parsed, false, shuttingDown, UnreadBody{}, now, limits);
  return true;
}

Outcome Conclude(Response resp, const Parsed& parsed, bool clientGone, bool shuttingDown,
                 UnreadBody unread, TimePoint now, const Limits& limits) {
  Outcome out;
  // A handler may take as long as it needs; its answer must then leave in time.
  out.writeDeadline = now + limits.writeTimeout;
  if (resp.suppress || clientGone) return out;
  bool drainable = !unread.any || (unread.remaining && *unread.remaining <= limits.drainLimit);
  out.close = resp.closeConnection || !parsed.keepAlive || shuttingDown || !drainable;
  out.answer = std::move(resp);
  return out;
}

}  // namespace vyn::http
