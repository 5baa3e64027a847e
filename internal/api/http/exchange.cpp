#include "api/http/exchange.hpp"

#include <boost/beast/core/string.hpp>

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

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// RFC 9112 6.3: a request whose transfer coding does not end in chunked has no knowable
// length. Read as "no body", its body would be taken for the next request; the only safe
// answer is 400 and the end of the connection. HTTP/1.0 knows no transfer codings at all.
bool framingIsAmbiguous(const Request& req) {
  std::string_view last;
  bool any = false;
  for (const auto& field : req) {
    if (field.name() != bhttp::field::transfer_encoding) continue;
    any = true;
    std::string_view v(field.value().data(), field.value().size());
    while (!v.empty()) {
      std::size_t comma = v.find(',');
      std::string_view item = trim(v.substr(0, comma));
      if (!item.empty()) last = item;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  if (!any) return false;
  return req.version() < 11 || !beast::iequals(last, "chunked");
}

}  // namespace

std::optional<Response> Refusal(const Parsed& parsed, const Limits& limits) {
  switch (parsed.failure) {
    case ParseFailure::BodyTooLarge:
      return jsonAnswer(413, limits.tooLargeBody);
    case ParseFailure::HeaderTooLarge:
      return plainAnswer(431, "431 Request Header Fields Too Large");
    case ParseFailure::Malformed:
      return plainAnswer(400, "400 Bad Request");
    case ParseFailure::None:
      break;
  }
  const Request& req = *parsed.head;
  if (framingIsAmbiguous(req)) return plainAnswer(400, "400 Bad Request");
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
