// HTTP/1.1: beast's parser reads each request's head from the connection's buffer, the
// exchange decides the answer, and the answer is written in one piece.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <functional>
#include <type_traits>

#include "async/event.hpp"
#include "http/chunk_metadata.hpp"
#include "http/session.hpp"

namespace vyn::http {
namespace {

namespace ip = asio::ip;
using namespace std::string_view_literals;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
using Parser = bhttp::request_parser<bhttp::string_body>;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// The Date header changes once a second; formatting it per response would be wasted work.
std::string_view httpDate(std::time_t now) {
  thread_local std::time_t last = 0;
  thread_local char buf[64];
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last = now;
  }
  return buf;
}

// Bodies above this go out as a second buffer of the same write instead of being copied behind
// the head: a shared listing answered to many connections at once stays one copy in memory.
constexpr std::size_t kCopiedBodyLimit = 16 * 1024;

template <class Number>
void appendNumber(std::string& out, Number n) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

// The head, and the body too when it is small, in a buffer of the calling thread that its next
// call overwrites: nearly every answer leaves in one send at once and so needs no memory of its
// own (sendRest copies what is left of it when the send must wait).
std::string_view serialize(const Response& r, bool keepAlive, bool headRequest, bool http10,
                           std::time_t now) {
  std::string_view body = r.Body();
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(r.status));
  thread_local std::string out;
  out.clear();
  out.reserve(160 + (body.size() <= kCopiedBodyLimit ? body.size() : 0));
  out += http10 ? "HTTP/1.0 "sv : "HTTP/1.1 "sv;
  appendNumber(out, r.status);
  out += ' ';
  out.append(reason.data(), reason.size());
  out += "\r\n"sv;
  for (const auto& [k, v] : r.headers) {
    out += k;
    out += ": "sv;
    out += v;
    out += "\r\n"sv;
  }
  out += "Date: "sv;
  out += httpDate(now);
  out += "\r\nContent-Length: "sv;
  appendNumber(out, body.size());
  if (!keepAlive) {
    out += "\r\nConnection: close\r\n\r\n"sv;
  } else if (http10) {
    out += "\r\nConnection: keep-alive\r\n\r\n"sv;
  } else {
    out += "\r\n\r\n"sv;
  }
  if (!headRequest && body.size() <= kCopiedBodyLimit) out += body;
  return out;
}

// The part of the body that serialize left out.
std::string_view bodyAfterHead(const Response& r, bool headRequest) {
  std::string_view body = r.Body();
  if (headRequest || body.size() <= kCopiedBodyLimit) return {};
  return body;
}

// Not an error of the parser's own: it refuses every version but 1.0 and 1.1 alike.
const boost::system::error_code kVersionNotSupported =
    make_error_code(boost::system::errc::protocol_not_supported);

std::string_view pendingBytes(const beast::flat_buffer& buf) {
  return {static_cast<const char*>(buf.data().data()), buf.size()};
}

// What the version of a complete request line says before the parser, which knows only
// HTTP/1.0 and HTTP/1.1, reads it.
enum class LineVersion { Other, LaterMinor, OtherMajor };

// A later minor version of HTTP/1 is understood as HTTP/1.1 (RFC 9110 2.5): its digit is
// rewritten in place. line is the request line without its CRLF.
LineVersion checkVersion(char* line, std::size_t size) {
  std::string_view text(line, size);
  std::size_t space = text.rfind(' ');
  if (space == std::string_view::npos) return LineVersion::Other;
  std::string_view v = text.substr(space + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (v.size() != 8 || !v.starts_with("HTTP/") || !digit(v[5]) || v[6] != '.' || !digit(v[7])) {
    return LineVersion::Other;
  }
  if (v[5] != '1') return LineVersion::OtherMajor;
  if (v[7] <= '1') return LineVersion::Other;
  line[size - 1] = '1';
  return LineVersion::LaterMinor;
}

// Feeds the parser until it has the head (or the whole message): what the buffer holds first,
// then what the stream delivers. Bytes beyond the message stay in the buffer for the next
// request.
//
// The head is held to headLimit as a whole, request line and fields together (the parser
// bounds each part on its own), and one empty line before the request line is passed over, as
// clients may send one after a body (RFC 9112 2.2).
class MessageReader {
 public:
  MessageReader(Parser& parser, bool headOnly, std::size_t headLimit = 0)
      : parser_(parser),
        headOnly_(headOnly),
        headLimit_(headLimit),
        leadingLineSeen_(!headOnly),
        versionSeen_(!headOnly) {}

  // Takes in what the buffer holds. True when reading is over, with ec telling how (clear once
  // the parser is done); false when more bytes are needed. Usually the whole head has already
  // arrived, and then no coroutine is needed to read it.
  bool Parse(beast::flat_buffer& buf, boost::system::error_code& ec) {
    if (!leadingLineSeen_ && buf.size() > 0) {
      std::string_view pending = pendingBytes(buf);
      if (pending.starts_with("\r\n")) buf.consume(2);
      leadingLineSeen_ = pending != "\r";
    }
    if (leadingLineSeen_ && !versionSeen_ && buf.size() > 0) {
      std::string_view pending = pendingBytes(buf);
      std::size_t eol = pending.find('\n');
      if (eol != std::string_view::npos) {
        versionSeen_ = true;
        // A line that does not end in CRLF is the parser's to refuse.
        auto* line = static_cast<char*>(buf.data().data());
        if (eol > 0 && line[eol - 1] == '\r' &&
            checkVersion(line, eol - 1) == LineVersion::OtherMajor) {
          ec = kVersionNotSupported;
          return true;
        }
      } else if (pending.size() > headLimit_) {
        ec = bhttp::error::header_limit;
        return true;
      }
    }
    if (versionSeen_ && buf.size() > 0) {
      std::size_t n = parser_.put(buf.data(), ec);
      buf.consume(n);
      headBytes_ += n;
      if (ec && ec != bhttp::error::need_more) return true;
      ec = {};
      if (headOnly_) {
        // Until the head is done, what the parser left in the buffer is more of the head.
        std::size_t head = headBytes_ + (done() ? 0 : buf.size());
        if (head > headLimit_) {
          ec = bhttp::error::header_limit;
          return true;
        }
      }
      if (done()) return true;
    }
    return false;
  }

  // What the end of the stream makes of the message: complete, or cut short.
  boost::system::error_code AtEof(const boost::system::error_code& eof) {
    if (!parser_.got_some()) return bhttp::error::end_of_stream;
    boost::system::error_code ec;
    parser_.put_eof(ec);
    return ec ? ec : (done() ? boost::system::error_code{} : eof);
  }

 private:
  bool done() const { return headOnly_ ? parser_.is_header_done() : parser_.is_done(); }

  Parser& parser_;
  bool headOnly_;
  std::size_t headLimit_;
  bool leadingLineSeen_;
  bool versionSeen_;
  std::size_t headBytes_ = 0;
};

// Parses and reads until the reader is done.
template <class Stream>
asio::awaitable<boost::system::error_code> readMessage(Stream& stream, beast::flat_buffer& buf,
                                                       MessageReader& reader) {
  for (;;) {
    boost::system::error_code ec;
    if (reader.Parse(buf, ec)) co_return ec;
    auto [rec, n] = co_await stream.async_read_some(buf.prepare(16 * 1024), tuple_awaitable);
    // A TLS peer that vanishes without closing (stream_truncated) is not a clean end: the
    // caller drops the connection without an answer.
    if (rec == asio::error::eof) co_return reader.AtEof(rec);
    if (rec) co_return rec;
    buf.commit(n);
  }
}

// A plain socket, whose sends can be tried in place (a TLS stream's cannot).
template <class Stream>
constexpr bool isPlain = std::is_same_v<Stream, ip::tcp::socket>;

// Sends what the socket takes at once, without waiting: on a plain socket a small answer nearly
// always fits its buffer, and then no asynchronous operation is needed at all. ec is set only
// for a failure.
template <class Stream>
std::size_t sendNow(Stream& stream, std::string_view head, std::string_view body,
                    boost::system::error_code& ec) {
  if constexpr (isPlain<Stream>) {
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body)};
    std::size_t sent = stream.send(buffers, 0, ec);
    if (ec == asio::error::would_block) ec = {};
    return ec ? 0 : sent;
  } else {
    return 0;
  }
}

// Sends what sendNow left.
template <class Stream>
asio::awaitable<boost::system::error_code> sendRest(Stream& stream, std::string_view head,
                                                    std::string_view body, std::size_t sent) {
  std::array<asio::const_buffer, 2> buffers;
  // The head may lie in a buffer that another connection of the thread overwrites meanwhile
  // (see serialize): what is left of it waits here.
  std::string rest;
  if (sent >= head.size()) {
    buffers = {asio::const_buffer(), asio::buffer(body.substr(sent - head.size()))};
  } else {
    rest.assign(head.substr(sent));
    buffers = {asio::buffer(rest), asio::buffer(body)};
  }
  auto [ec, n] = co_await asio::async_write(stream, buffers, tuple_awaitable);
  co_return ec;
}

// Sends the whole text.
template <class Stream>
asio::awaitable<boost::system::error_code> writeAll(Stream& stream, std::string_view head,
                                                    std::string_view body) {
  boost::system::error_code ec;
  std::size_t sent = sendNow(stream, head, body, ec);
  if (ec || sent == head.size() + body.size()) co_return ec;
  co_return co_await sendRest(stream, head, body, sent);
}

bool isPeerGone(const boost::system::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
         ec == asio::error::bad_descriptor || ec == asio::ssl::error::stream_truncated;
}

// One request on an HTTP/1.1 connection while its handler runs: reads the body when asked, and
// watches the socket for the client going away once the body is in (or not wanted), so that
// a handler nobody waits for any more is cancelled.
// What the watch of one request shares with it. The watch holds it (and the connection) for
// itself, so it never touches a request that has gone, whatever way the request ended.
struct WatchState {
  explicit WatchState(const asio::any_io_executor& ex) : done(ex) {}
  async::Event done;
  bool watching = false;
  bool stop = false;
  bool gone = false;
};

template <class Stream>
class H1Request final : public RequestIo, public RunningRequest {
 public:
  H1Request(std::shared_ptr<Connection> conn, Stream& stream, Parser& parser,
            const SessionShared& shared)
      : conn_(std::move(conn)),
        stream_(stream),
        parser_(parser),
        shared_(shared),
        reservation_(shared.budget) {}
  ~H1Request() override {
    if (conn_->running == this) conn_->running = nullptr;
    stopWatching();
  }

  asio::awaitable<Result<std::string>> ReadBody() override {
    if (bodyAsked_) co_return Error("request body read twice");
    bodyAsked_ = true;
    auto body = co_await readBody();
    bodyOver_ = true;
    // With the body in (or lost), the socket is free to be watched.
    if (handlerRunning_) startWatch();
    co_return body;
  }
  bool ClientGone() const override { return gone_ || (watch_ && watch_->gone); }
  const Limits& Bounds() const override { return shared_.limits; }

  UnreadBody Unread() const {
    if (parser_.is_done()) return {};
    // A client waiting to be told to send its body may send it or not: the connection cannot
    // tell what comes next.
    if (parser_.chunked() || (!bodyAsked_ && expectsContinue())) return {true, std::nullopt};
    auto rest = parser_.content_length_remaining();
    return {true, rest ? std::optional<std::uint64_t>(*rest) : std::nullopt};
  }

  void HandlerStarted() {
    handlerRunning_ = true;
    conn_->running = this;
  }

  // Unless body bytes are still to come on the socket.
  void Watch() override {
    if (bodyOver_ || (!bodyAsked_ && parser_.is_done())) startWatch();
  }

  // The handler has ended: true when a watch is still reading, which WatchStopped awaits.
  bool HandlerEnded() {
    handlerRunning_ = false;
    conn_->running = nullptr;
    return stopWatching();
  }
  asio::awaitable<void> WatchStopped() {
    auto watch = watch_;
    co_await watch->done.Wait();
  }

  bool BodyDone() const { return parser_.is_done(); }

  // Reads and drops the small rest of a body the handler did not want, so that the next
  // request can be read.
  asio::awaitable<bool> Drain() {
    StepDeadline reading(*conn_, shared_.watch.Now() + shared_.limits.readTimeout);
    parser_.eager(true);
    MessageReader reader(parser_, false);
    auto ec = co_await readMessage(stream_, conn_->buffer, reader);
    co_return !ec && !conn_->timedOut;
  }

 private:
  asio::awaitable<Result<std::string>> readBody() {
    Connection& c = *conn_;
    auto& buf = c.buffer;
    if (parser_.is_done()) co_return std::move(parser_.get().body());
    // A client that asked to be told first does not send the body until it is told.
    if (buf.size() == 0 && expectsContinue()) {
      StepDeadline writing(c, shared_.watch.Now() + shared_.limits.writeTimeout);
      auto ec = co_await writeAll(stream_, "HTTP/1.1 100 Continue\r\n\r\n", {});
      if (ec) co_return lost();
    }
    auto declared = parser_.content_length();
    if (declared) {
      if (Status refused = reservation_.Grow(*declared)) co_return *refused;
    }
    if (parser_.chunked()) parser_.on_chunk_header(onChunk_);
    StepDeadline reading(c, shared_.watch.Now() + shared_.limits.readTimeout);
    for (;;) {
      // All buffered bytes are parsed before the next read, one step of the parser at a time,
      // so that each chunk boundary is judged before the parser holds its metadata.
      while (buf.size() > 0 && !parser_.is_done()) {
        std::string_view pending = pendingBytes(buf);
        if (parser_.chunked()) {
          std::uint64_t inChunk = announced_ - parser_.get().body().size();
          if (inChunk > 0) {
            pending = pending.substr(0, std::min<std::uint64_t>(pending.size(), inChunk));
          } else if (auto refused = judgeBoundary(pending)) {
            co_return *refused;
          }
        }
        boost::system::error_code ec;
        std::size_t n = parser_.put(asio::buffer(pending.data(), pending.size()), ec);
        buf.consume(n);
        if (ec == bhttp::error::body_limit) {
          co_return Error("request body too large", ErrorKind::TooLarge);
        }
        if (ec && ec != bhttp::error::need_more) {
          co_return Error("malformed request body: " + ec.message(), ErrorKind::Invalid);
        }
        if (!declared) {
          if (Status refused = reservation_.Grow(parser_.get().body().size())) {
            co_return *refused;
          }
        }
        if (ec || n == 0) break;
      }
      if (parser_.is_done()) break;
      auto [ec, n] = co_await stream_.async_read_some(buf.prepare(64 * 1024), tuple_awaitable);
      if (ec) co_return lost();
      buf.commit(n);
    }
    co_return std::move(parser_.get().body());
  }

  // Chunk extensions and trailer fields are kept within their bounds before the parser takes
  // them in.
  std::optional<Error> judgeBoundary(std::string_view pending) const {
    std::size_t extensionsLeft =
        extensions_ < kChunkExtensionBudget ? kChunkExtensionBudget - extensions_ : 0;
    switch (
        JudgeChunkBoundary(pending, announced_ > 0, extensionsLeft, shared_.limits.headerLimit)) {
      case ChunkMetadata::LineTooLong:
        return Error("chunk extensions over their limit", ErrorKind::Invalid);
      case ChunkMetadata::TrailersTooLarge:
        return Error("trailer fields over their limit", ErrorKind::FieldsTooLarge);
      case ChunkMetadata::Fine:
        break;
    }
    return std::nullopt;
  }

  bool expectsContinue() const {
    const Request& req = parser_.get();
    return req.version() >= 11 && beast::iequals(req[bhttp::field::expect], "100-continue");
  }

  Error lost() {
    gone_ = true;
    return Error("the client went away while sending the body", ErrorKind::Closed);
  }

  void startWatch() {
    if (watch_ || gone_) return;
    watch_ = std::make_shared<WatchState>(stream_.get_executor());
    watch_->watching = true;
    asio::co_spawn(stream_.get_executor(), watch(watch_, conn_, stream_, shared_.limits.drainLimit),
                   asio::detached);
  }

  // True when a watch is still reading; it ends once its read is cancelled.
  bool stopWatching() {
    if (!watch_ || !watch_->watching) return false;
    watch_->stop = true;
    boost::system::error_code ec;
    conn_->socket().cancel(ec);
    return true;
  }

  // Reads ahead (a pipelined request is kept in the buffer) until the handler ends; an end of
  // the stream or an error means the client has gone, and the handler is cancelled.
  static asio::awaitable<void> watch(std::shared_ptr<WatchState> w,
                                     std::shared_ptr<Connection> conn, Stream& stream,
                                     std::size_t limit) {
    auto& buf = conn->buffer;
    while (!w->stop && buf.size() < limit) {
      auto [ec, n] = co_await stream.async_read_some(buf.prepare(4096), tuple_awaitable);
      if (!ec) buf.commit(n);
      if (w->stop) break;
      if (ec) {
        w->gone = true;
        conn->cancel.emit(asio::cancellation_type::terminal);
        break;
      }
    }
    w->watching = false;
    w->done.Set();
  }

  std::shared_ptr<Connection> conn_;
  Stream& stream_;
  Parser& parser_;
  const SessionShared& shared_;
  BodyReservation reservation_;
  std::shared_ptr<WatchState> watch_;
  bool bodyAsked_ = false;
  bool bodyOver_ = false;  // read, or failed: the socket is free again
  bool handlerRunning_ = false;
  bool gone_ = false;  // lost while its body was read
  // Of a chunked body: the sizes of the chunks begun so far, and their extensions' bytes.
  std::uint64_t announced_ = 0;
  std::size_t extensions_ = 0;
  std::function<void(std::uint64_t, beast::string_view, boost::system::error_code&)> onChunk_ =
      [this](std::uint64_t size, beast::string_view extensions, boost::system::error_code&) {
        announced_ += size;
        extensions_ += extensions.size();
      };
};

}  // namespace

template <class Stream>
asio::awaitable<void> ServeHttp1(std::shared_ptr<Connection> conn, Stream& stream,
                                 const SessionShared& shared) {
  // Cancellation (the client went away) reaches the handler's operations as errors, never as
  // exceptions thrown into this loop.
  co_await asio::this_coro::throw_if_cancelled(false);
  Connection& c = *conn;
  beast::flat_buffer& buf = c.buffer;
  const Limits& limits = shared.limits;
  bool first = true;
  for (;;) {
    // Between requests the connection is idle: a shutdown may close it right away.
    c.idle = true;
    // Right after an answer the client has not sent its next request yet, so reading now
    // costs a recv that finds nothing. Letting the loop serve its other connections first
    // gives the request time to arrive and be read in one go.
    if (!first && buf.size() == 0) co_await asio::post(stream.get_executor(), tuple_awaitable);
    if (shared.shutting) co_return;
    if (buf.size() == 0) {
      StepDeadline waiting(c,
                           shared.watch.Now() + (first ? limits.readTimeout : limits.idleTimeout));
      auto [ec, n] = co_await stream.async_read_some(buf.prepare(4096), tuple_awaitable);
      if (ec) co_return;
      buf.commit(n);
    }
    c.idle = false;
    first = false;

    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.headerLimit));
    parser.body_limit(limits.bodyLimit);
    MessageReader reader(parser, true, limits.headerLimit);
    boost::system::error_code ec;
    if (!reader.Parse(buf, ec)) {
      StepDeadline reading(c, shared.watch.Now() + limits.readTimeout);
      ec = co_await readMessage(stream, buf, reader);
    }
    Parsed parsed;
    parsed.http1 = true;
    if (!ec) {
      parsed.head = &parser.get();
      parsed.keepAlive = parser.get().keep_alive();
    } else if (ec == bhttp::error::body_limit) {
      parsed.failure = ParseFailure::BodyTooLarge;
    } else if (ec == bhttp::error::header_limit) {
      parsed.failure = ParseFailure::HeaderTooLarge;
    } else if (ec == kVersionNotSupported) {
      parsed.failure = ParseFailure::VersionNotSupported;
    } else if (c.timedOut || isPeerGone(ec)) {
      co_return;
    } else {
      parsed.failure = ParseFailure::Malformed;
    }

    H1Request<Stream> io(conn, stream, parser, shared);
    io.HandlerStarted();
    // Exchange's steps, written out: its frame per request would cost more than the lines.
    Outcome out;
    if (!RefuseEarly(parsed, limits, shared.shutting, shared.watch.Now(), out)) {
      out.answer = co_await shared.engine.Serve(*parsed.head, c.remote, &io);
      out = Conclude(std::move(*out.answer), parsed, io.ClientGone(), shared.shutting, io.Unread(),
                     shared.watch.Now(), limits);
    }
    if (io.HandlerEnded()) co_await io.WatchStopped();
    if (!out.answer) co_return;

    bool head = parsed.head && parsed.head->method() == bhttp::verb::head;
    bool http10 = parsed.head && parsed.head->version() == 10;
    std::string_view wire =
        serialize(*out.answer, !out.close, head, http10, shared.watch.time().WallSeconds());
    std::string_view body = bodyAfterHead(*out.answer, head);
    boost::system::error_code wec;
    std::size_t sent = sendNow(stream, wire, body, wec);
    if (!wec && sent < wire.size() + body.size()) {
      StepDeadline writing(c, out.writeDeadline);
      wec = co_await sendRest(stream, wire, body, sent);
    }
    if (wec || out.close) co_return;
    if (!io.BodyDone() && !co_await io.Drain()) co_return;
  }
}

template asio::awaitable<void> ServeHttp1<ip::tcp::socket>(std::shared_ptr<Connection>,
                                                           ip::tcp::socket&, const SessionShared&);
template asio::awaitable<void> ServeHttp1<TlsStream>(std::shared_ptr<Connection>, TlsStream&,
                                                     const SessionShared&);

}  // namespace vyn::http
