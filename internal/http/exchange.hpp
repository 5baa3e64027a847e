#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/time_source.hpp"
#include "http/bounds.hpp"
#include "http/context.hpp"

namespace vyn::http {

class Engine;

// The bounds of one exchange, the same for HTTP/1.1 and HTTP/2.
struct Limits {
  // Bounds the reading of each whole request, headers and body.
  std::chrono::milliseconds readTimeout{10000};
  // Bounds the writing of an answer, counted from the moment the answer is ready.
  std::chrono::milliseconds writeTimeout{30000};
  // Closes a connection that waits this long for its next request.
  std::chrono::milliseconds idleTimeout{60000};
  std::size_t headerLimit = kHeaderSectionLimit;
  std::size_t bodyLimit = 64 * 1024 * 1024;
  // A body left unread by its handler is read and dropped when at most this much of it is
  // still to come, so the connection can go on; a larger rest closes the connection.
  std::size_t drainLimit = 64 * 1024;
  // The JSON answers to a body over bodyLimit and to a body refused for lack of memory.
  std::string tooLargeBody = R"({"success":false,"error":"request body too large"})";
  std::string busyBody =
      R"({"success":false,"error":"server busy: too many request bodies in memory, try again later"})";
};

// Why a request could not be parsed, as far as the answer is concerned.
enum class ParseFailure { None, BodyTooLarge, HeaderTooLarge, VersionNotSupported, Malformed };

// A request as its protocol parsed it: the head (the body is read later, on demand) or the
// reason there is none.
struct Parsed {
  ParseFailure failure = ParseFailure::None;
  const Request* head = nullptr;  // set when failure is None
  bool keepAlive = false;         // the client asked to keep the connection
  // Read from HTTP/1.x framing, whose version, Host and Transfer-Encoding rules then apply
  // (HTTP/2 has its own: :authority, and no transfer codings).
  bool http1 = false;
};

// What is left of a body that its handler did not read.
struct UnreadBody {
  bool any = false;
  std::optional<std::uint64_t> remaining;  // unknown for a chunked body
};

// The outcome of one exchange: the answer, if one is to be sent, and what then becomes of the
// connection.
struct Outcome {
  std::optional<Response> answer;  // nothing: the client is gone or nothing may be sent
  bool close = true;
  TimePoint writeDeadline = kNever;  // the answer must be written by then
};

// The answer to a request refused before any handler runs, or nothing when the request may go
// to the engine: 413 for a declared body over the limit, 431, 400 for a malformed request, a
// missing, repeated or invalid Host, or framing that could smuggle a second request, 501 for a
// transfer coding other than chunked, 505 for an HTTP major version other than 1. Every
// refusal closes the connection, since what follows the head cannot be trusted to be framed.
std::optional<Response> Refusal(const Parsed& parsed, const Limits& limits);

// The answer to a body that could not be read, by the error's kind; a client that is gone
// gets none (suppress).
Response BodyRefusal(const Error& err, const Limits& limits);

// Fills out for a request refused before any handler runs (see Refusal): true when it is.
bool RefuseEarly(const Parsed& parsed, const Limits& limits, bool shuttingDown, TimePoint now,
                 Outcome& out);

// What to do after the engine has answered.
Outcome Conclude(Response resp, const Parsed& parsed, bool clientGone, bool shuttingDown,
                 UnreadBody unread, TimePoint now, const Limits& limits);

// One exchange, for either protocol: the refusal or the engine's answer, then the outcome.
// unread and shuttingDown are asked after the engine has answered.
template <class UnreadFn>
asio::awaitable<Outcome> Exchange(const Engine& engine, const Parsed& parsed, RequestIo& io,
                                  std::string remote, const Limits& limits, const TimeSource& clock,
                                  const std::atomic<bool>& shuttingDown, UnreadFn unread);

}  // namespace vyn::http

#include "http/engine.hpp"

namespace vyn::http {

template <class UnreadFn>
asio::awaitable<Outcome> Exchange(const Engine& engine, const Parsed& parsed, RequestIo& io,
                                  std::string remote, const Limits& limits, const TimeSource& clock,
                                  const std::atomic<bool>& shuttingDown, UnreadFn unread) {
  Outcome out;
  if (RefuseEarly(parsed, limits, shuttingDown, clock.Now(), out)) co_return out;
  out.answer = co_await engine.Serve(*parsed.head, std::move(remote), &io);
  co_return Conclude(std::move(*out.answer), parsed, io.ClientGone(), shuttingDown, unread(),
                     clock.Now(), limits);
}

}  // namespace vyn::http
