#include "api/http/server.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <algorithm>
#include <ctime>
#include <thread>

#include "api/http/connection.hpp"
#include "api/http/listen_addr.hpp"

namespace vyn::http {

namespace ip = asio::ip;
using asio::use_awaitable;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

std::string remoteText(const ip::tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "";
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = ip::make_address_v4(ip::v4_mapped, a.to_v6());
  }
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// The Date header changes once a second; formatting it per response would be wasted work.
std::string_view httpDate() {
  thread_local std::time_t last = 0;
  thread_local char buf[64];
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last = now;
  }
  return buf;
}

std::string serialize(const Response& r, bool keepAlive, bool headRequest, bool http10) {
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(r.status));
  std::string out;
  out.reserve(160 + r.body.size());
  out += http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(r.status);
  out += ' ';
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& [k, v] : r.headers) {
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  out += "Date: ";
  out += httpDate();
  out += "\r\nContent-Length: ";
  out += std::to_string(r.body.size());
  out += "\r\n";
  if (!keepAlive) {
    out += "Connection: close\r\n";
  } else if (http10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (!headRequest) out += r.body;
  return out;
}

Response plainAnswer(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  r.closeConnection = true;
  return r;
}

// The first bytes of a request line: such a client speaks plain HTTP to a TLS port.
bool looksLikeHTTP(std::string_view head) {
  for (std::string_view m : {"GET /", "HEAD ", "POST ", "PUT /", "OPTIO"}) {
    if (head.substr(0, m.size()) == m.substr(0, head.size())) return true;
  }
  return false;
}

std::string handshakeReason(const boost::system::error_code& ec) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return "EOF";
  return ec.message();
}

using Parser = bhttp::request_parser<bhttp::string_body>;

// Feeds the parser until it has the header (or the whole message): what the buffer holds
// first, then what the stream delivers. Bytes beyond the message stay in the buffer for the
// next request.
template <class Stream>
asio::awaitable<boost::system::error_code> readMessage(Stream& stream, beast::flat_buffer& buf,
                                                       Parser& parser, bool headerOnly) {
  auto done = [&] { return headerOnly ? parser.is_header_done() : parser.is_done(); };
  for (;;) {
    if (buf.size() > 0) {
      boost::system::error_code ec;
      buf.consume(parser.put(buf.data(), ec));
      if (ec && ec != bhttp::error::need_more) co_return ec;
      if (done()) co_return boost::system::error_code{};
    }
    auto [ec, n] = co_await stream.async_read_some(buf.prepare(16 * 1024), tuple_awaitable);
    // A TLS peer that vanishes without closing (stream_truncated) is not a clean end: the
    // caller drops the connection without an answer.
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return bhttp::error::end_of_stream;
      boost::system::error_code eofEc;
      parser.put_eof(eofEc);
      co_return eofEc ? eofEc : (done() ? boost::system::error_code{} : ec);
    }
    if (ec) co_return ec;
    buf.commit(n);
  }
}

// Sends the whole text. On a plain socket it first tries in place: a small answer nearly
// always fits the socket buffer, and then no asynchronous operation is needed at all.
template <class Stream>
asio::awaitable<boost::system::error_code> writeAll(Stream& stream, std::string_view data) {
  std::size_t sent = 0;
  if constexpr (std::is_same_v<Stream, ip::tcp::socket>) {
    boost::system::error_code ec;
    sent = stream.send(asio::buffer(data), 0, ec);
    if (ec && ec != asio::error::would_block) co_return ec;
    if (sent == data.size()) co_return ec;
  }
  auto [ec, n] =
      co_await asio::async_write(stream, asio::buffer(data.substr(sent)), tuple_awaitable);
  co_return ec;
}

}  // namespace

HttpServer::HttpServer(IoPool& pool, const Engine& engine, ServerOptions options)
    : pool_(pool),
      engine_(engine),
      opt_(std::move(options)),
      acceptStrand_(asio::make_strand(pool.Main())),
      acceptor_(acceptStrand_),
      watches_(pool.Size()) {}

HttpServer::~HttpServer() = default;

unsigned short HttpServer::Port() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec).port();
}

Status HttpServer::Listen() {
  auto resolved = ResolveListenAddr(opt_.addr);
  if (!resolved) return resolved.error();
  auto ep = resolved->endpoint;
  boost::system::error_code ec;
  auto fail = [&](const char* op) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    std::string msg = ec.message();
    if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
    return Error("listen tcp " + opt_.addr + ": " + op + ": " + msg);
  };
  acceptor_.open(ep.protocol(), ec);
  if (ec && resolved->dualStack) {
    // No IPv6 on this host: the wildcard falls back to IPv4 alone.
    ep = ip::tcp::endpoint(ip::tcp::v4(), ep.port());
    ec.clear();
    acceptor_.open(ep.protocol(), ec);
  }
  if (ec) return fail("socket");
  if (resolved->dualStack && ep.protocol() == ip::tcp::v6()) {
    acceptor_.set_option(ip::v6_only(false), ec);
  }
  acceptor_.set_option(ip::tcp::acceptor::reuse_address(true), ec);
  acceptor_.bind(ep, ec);
  if (ec) return fail("bind");
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  return std::nullopt;
}

void HttpServer::Serve(std::function<void(Status)> done) {
  if (shutting_) {
    done(std::nullopt);
    return;
  }
  asio::co_spawn(acceptStrand_, acceptLoop(std::move(done)), asio::detached);
}

void HttpServer::Start(std::function<void()> task) { asio::post(acceptStrand_, std::move(task)); }

asio::awaitable<void> HttpServer::acceptLoop(std::function<void(Status)> done) {
  for (;;) {
    std::size_t loop = pool_.Next();
    auto [ec, sock] = co_await acceptor_.async_accept(pool_.At(loop), tuple_awaitable);
    if (ec) {
      if (shutting_ || ec == asio::error::operation_aborted) {
        done(std::nullopt);
        co_return;
      }
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec == asio::error::connection_aborted) {
        // Out of descriptors or memory for a moment: back off instead of spinning.
        asio::steady_timer t(acceptStrand_, std::chrono::milliseconds(20));
        co_await t.async_wait(tuple_awaitable);
        continue;
      }
      done(Error("accept: " + ec.message()));
      co_return;
    }
    boost::system::error_code ignored;
    sock.set_option(ip::tcp::no_delay(true), ignored);
    auto conn = std::make_shared<Connection>();
    conn->loop = loop;
    auto ex = sock.get_executor();
    if (tls_) {
      conn->tls.emplace(std::move(sock), *tls_);
      track(conn);
      asio::co_spawn(ex, tlsSession(conn), asio::detached);
    } else {
      conn->plain.emplace(std::move(sock));
      track(conn);
      asio::co_spawn(ex, plainSession(conn), asio::detached);
    }
  }
}

void HttpServer::track(const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(mu_);
  conns_.insert(c);
}

void HttpServer::untrack(const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(mu_);
  conns_.erase(c);
}

std::chrono::milliseconds HttpServer::sweepInterval() const {
  // Fine enough that a deadline is kept to within an eighth of the shortest timeout, coarse
  // enough that an idle agent hardly ever wakes.
  auto shortest = std::min({opt_.readTimeout, opt_.writeTimeout, opt_.idleTimeout});
  return std::clamp(shortest / 8, std::chrono::milliseconds(5), std::chrono::milliseconds(500));
}

void HttpServer::watch(Connection& c) {
  LoopWatch& w = watches_[c.loop];
  c.watchSlot = w.conns.size();
  w.conns.push_back(&c);
  if (!w.sweeping) {
    w.sweeping = true;
    asio::co_spawn(pool_.At(c.loop), sweep(w), asio::detached);
  }
}

void HttpServer::unwatch(Connection& c) {
  LoopWatch& w = watches_[c.loop];
  Connection* last = w.conns.back();
  w.conns[c.watchSlot] = last;
  last->watchSlot = c.watchSlot;
  w.conns.pop_back();
}

// One timer per loop checks every connection's deadline, instead of a timer armed and
// cancelled for each read and write of each request.
asio::awaitable<void> HttpServer::sweep(LoopWatch& w) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto every = sweepInterval();
  while (!w.conns.empty()) {
    timer.expires_after(every);
    co_await timer.async_wait(tuple_awaitable);
    const auto now = CoarseNow();
    // Closing a socket only queues its waiting operations, so the list stays as it is here.
    for (Connection* c : w.conns) {
      if (c->deadline <= now) c->Expire();
    }
  }
  w.sweeping = false;
}

asio::awaitable<void> HttpServer::plainSession(std::shared_ptr<Connection> conn) {
  ip::tcp::socket& sock = conn->plain->socket();
  std::string remote = remoteText(sock);
  watch(*conn);
  try {
    // Sends are tried in place first; they must never block the loop.
    sock.non_blocking(true);
    co_await session(conn, sock, remote);
  } catch (const std::exception&) {
    // A failure that escaped the engine's recovery ends only this connection.
  }
  unwatch(*conn);
  boost::system::error_code ec;
  conn->plain->socket().shutdown(ip::tcp::socket::shutdown_send, ec);
  conn->plain->socket().close(ec);
  untrack(conn);
}

asio::awaitable<void> HttpServer::tlsSession(std::shared_ptr<Connection> conn) {
  using namespace asio::experimental::awaitable_operators;
  auto& tcp = conn->tls->next_layer();
  std::string remote = remoteText(tcp.socket());
  watch(*conn);
  try {
    // Look at the first bytes without consuming them: a plain HTTP client gets a readable
    // answer instead of a failed handshake.
    asio::steady_timer timer(tcp.get_executor(), opt_.readTimeout);
    auto first = co_await (tcp.socket().async_wait(ip::tcp::socket::wait_read, tuple_awaitable) ||
                           timer.async_wait(tuple_awaitable));
    bool ready = first.index() == 0 && !std::get<0>(std::get<0>(first));
    if (ready) {
      char head[5] = {};
      ssize_t n = ::recv(tcp.socket().native_handle(), head, sizeof head, MSG_PEEK);
      if (n > 0 && static_cast<unsigned char>(head[0]) != 0x16 &&
          looksLikeHTTP(std::string_view(head, static_cast<size_t>(n)))) {
        static constexpr std::string_view kAnswer =
            "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
        conn->deadline = CoarseNow() + opt_.writeTimeout;
        co_await asio::async_write(tcp, asio::buffer(kAnswer), tuple_awaitable);
        if (opt_.errorLog) {
          opt_.errorLog("http: TLS handshake error from " + remote +
                        ": client sent an HTTP request to an HTTPS server");
        }
        ready = false;
      } else {
        conn->deadline = CoarseNow() + opt_.readTimeout;
        auto [ec] =
            co_await conn->tls->async_handshake(asio::ssl::stream_base::server, tuple_awaitable);
        conn->deadline = std::chrono::steady_clock::time_point::max();
        if (ec) {
          if (opt_.errorLog) {
            opt_.errorLog("http: TLS handshake error from " + remote + ": " +
                          (conn->timedOut ? "i/o timeout" : handshakeReason(ec)));
          }
          ready = false;
        }
      }
    }
    if (ready) {
      const unsigned char* proto = nullptr;
      unsigned int len = 0;
      SSL_get0_alpn_selected(conn->tls->native_handle(), &proto, &len);
      if (std::string_view(reinterpret_cast<const char*>(proto), len) == "h2") {
        co_await h2Session(conn, remote);
      } else {
        co_await session(conn, *conn->tls, remote);
      }
    }
  } catch (const std::exception&) {
  }
  unwatch(*conn);
  boost::system::error_code ec;
  tcp.socket().shutdown(ip::tcp::socket::shutdown_both, ec);
  tcp.socket().close(ec);
  untrack(conn);
}

template <class Stream>
asio::awaitable<void> HttpServer::session(std::shared_ptr<Connection> conn, Stream& stream,
                                          std::string remote) {
  using Clock = std::chrono::steady_clock;
  Connection& c = *conn;
  beast::flat_buffer buf;
  bool first = true;
  for (;;) {
    // Between requests the connection is idle: a shutdown may close it right away.
    c.idle = true;
    // Right after an answer the client has not sent its next request yet, so reading now
    // costs a recv that finds nothing. Letting the loop serve its other connections first
    // gives the request time to arrive and be read in one go.
    if (!first && buf.size() == 0) co_await asio::post(stream.get_executor(), tuple_awaitable);
    if (shutting_) co_return;
    if (buf.size() == 0) {
      c.deadline = CoarseNow() + (first ? opt_.readTimeout : opt_.idleTimeout);
      auto [ec, n] = co_await stream.async_read_some(buf.prepare(4096), tuple_awaitable);
      if (ec) co_return;
      buf.commit(n);
    }
    c.idle = false;
    first = false;

    c.deadline = CoarseNow() + opt_.readTimeout;
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(opt_.headerLimit));
    parser.body_limit(opt_.bodyLimit);
    auto hec = co_await readMessage(stream, buf, parser, true);
    std::optional<Response> early;
    if (hec) {
      if (hec == bhttp::error::body_limit) {
        early = Response{};
      } else if (hec == bhttp::error::header_limit) {
        early = plainAnswer(431, "431 Request Header Fields Too Large");
      } else if (c.timedOut || hec == bhttp::error::end_of_stream || hec == asio::error::eof ||
                 hec == asio::error::connection_reset || hec == asio::error::operation_aborted ||
                 hec == asio::ssl::error::stream_truncated) {
        co_return;
      } else {
        early = plainAnswer(400, "400 Bad Request");
      }
    }
    auto headersDone = CoarseNow();
    if (!early && parser.content_length() && *parser.content_length() > opt_.bodyLimit) {
      early = Response{};
    }
    if (!early && !parser.is_done()) {
      // Parse all buffered bytes at each step: otherwise the parser stops after each chunk of
      // a chunked body and waits for data that has already arrived.
      parser.eager(true);
      auto bec = co_await readMessage(stream, buf, parser, false);
      if (bec == bhttp::error::body_limit) {
        early = Response{};
      } else if (bec || c.timedOut) {
        co_return;
      }
    }
    if (early && early->status == 200) {
      early->status = 413;
      early->headers.emplace_back("Content-Type", "application/json; charset=utf-8");
      early->body = opt_.tooLargeBody;
      early->closeConnection = true;
    }
    // The handler may take as long as it needs; its answer must still leave in time.
    c.deadline = Clock::time_point::max();

    Response resp;
    bool keepAlive = false, head = false, http10 = false;
    if (early) {
      resp = std::move(*early);
    } else {
      auto req = parser.release();
      keepAlive = req.keep_alive();
      head = req.method() == bhttp::verb::head;
      http10 = req.version() == 10;
      resp = co_await engine_.Serve(req, remote);
      if (resp.suppress) co_return;
    }
    keepAlive = keepAlive && !resp.closeConnection && !shutting_;

    auto deadline = headersDone + opt_.writeTimeout;
    if (CoarseNow() >= deadline) co_return;
    c.deadline = deadline;
    std::string wire = serialize(resp, keepAlive, head, http10);
    auto wec = co_await writeAll(stream, wire);
    if (wec || !keepAlive) co_return;
  }
}

Status HttpServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
  shutting_ = true;
  asio::post(acceptStrand_, [this] {
    boost::system::error_code ec;
    acceptor_.close(ec);
  });
  {
    std::lock_guard lock(mu_);
    for (const auto& c : conns_) c->NotifyShutdown();
  }
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (conns_.empty()) return std::nullopt;
      for (const auto& c : conns_) {
        if (c->idle) c->CloseIfIdle();
      }
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Error("context deadline exceeded");
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(20), deadline - now));
  }
}

}  // namespace vyn::http
