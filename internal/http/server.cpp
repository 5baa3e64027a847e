#include "http/server.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <thread>

#include "http/listen_addr.hpp"

namespace vyn::http {

namespace ip = asio::ip;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

template <class Socket>
std::string remoteText(const Socket& s) {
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

// The first bytes of a request line: such a client speaks plain HTTP to a TLS port.
bool looksLikeHTTP(std::string_view head) {
  for (std::string_view m : {"GET /", "HEAD ", "POST ", "PUT /", "OPTIO"}) {
    if (head.substr(0, m.size()) == m.substr(0, head.size())) return true;
  }
  return false;
}

// Handshake failures in the words operators (and log filters) know from other servers.
std::string handshakeReason(const boost::system::error_code& ec) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return "EOF";
  if (ec == asio::error::connection_reset) return "read: connection reset by peer";
  if (ec.category() == asio::error::get_ssl_category()) {
    switch (ERR_GET_REASON(static_cast<unsigned long>(ec.value()))) {
      case SSL_R_UNSUPPORTED_PROTOCOL:
        return "tls: client offered only unsupported versions";
      case SSL_R_NO_SHARED_CIPHER:
        return "tls: no cipher suite supported by both client and server";
      case SSL_R_NO_APPLICATION_PROTOCOL:
        return "tls: client requested unsupported application protocols";
      case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
        return "tls: client didn't provide a certificate";
      case SSL_R_CERTIFICATE_VERIFY_FAILED:
        return "tls: failed to verify client certificate";
      case SSL_R_WRONG_VERSION_NUMBER:
      case SSL_R_HTTP_REQUEST:
      case SSL_R_HTTPS_PROXY_REQUEST:
        return "tls: first record does not look like a TLS handshake";
      default:
        break;
    }
  }
  return ec.message();
}

std::chrono::milliseconds tickOf(const ServerOptions& o) {
  if (o.tick.count() > 0) return o.tick;
  return DefaultTick(std::min({o.limits.readTimeout, o.limits.writeTimeout, o.limits.idleTimeout}));
}

}  // namespace

HttpServer::HttpServer(IoPool& pool, const Engine& engine, ServerOptions options)
    : pool_(pool),
      opt_(std::move(options)),
      acceptStrand_(asio::make_strand(pool.Main())),
      acceptor_(acceptStrand_),
      watch_(pool.Size(), opt_.time, tickOf(opt_)),
      budget_(opt_.bodyMemory),
      shared_{engine, opt_.limits, watch_, budget_, shutting_} {}

HttpServer::~HttpServer() = default;

unsigned short HttpServer::Port() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec).port();
}

bool RoutineFailure(const boost::system::error_code& ec, bool timedOut) {
  if (timedOut) return false;
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
      ec == asio::error::connection_reset || ec == asio::error::broken_pipe) {
    return true;
  }
  if (ec.category() != asio::error::get_ssl_category()) return false;
  switch (ERR_GET_REASON(static_cast<unsigned long>(ec.value()))) {
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_NO_APPLICATION_PROTOCOL:
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_HTTP_REQUEST:
    case SSL_R_HTTPS_PROXY_REQUEST:
      return true;
    default:
      return false;
  }
}

bool RoutineFailure(ErrorKind kind, bool timedOut) {
  return kind == ErrorKind::Unserved || (kind == ErrorKind::Closed && !timedOut);
}

namespace {

// What a connection's own code raised, as routine or not.
bool routineException(const std::exception& e, bool timedOut) {
  const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
  return system != nullptr && RoutineFailure(system->code(), timedOut);
}

}  // namespace

void HttpServer::logError(const std::string& line, bool routine) const {
  if (opt_.errorLog) opt_.errorLog(line, routine);
}

Status HttpServer::Listen() {
  auto resolved = ResolveListenAddr(opt_.addr);
  if (!resolved) return resolved.error();
  auto ep = resolved->endpoint;
  boost::system::error_code ec;
  auto fail = [&](const char* op, ErrorKind kind = ErrorKind::Internal) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    std::string msg = ec.message();
    if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
    return Error("listen tcp " + opt_.addr + ": " + op + ": " + msg, kind);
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
  // The port is taken, or not this process's to take: nothing is wrong with the agent itself.
  if (ec) return fail("bind", ErrorKind::Conflict);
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

// The place is taken before accepting, so that no listener of the pool can ever hold more
// connections than the gate allows, even for a moment.
asio::awaitable<bool> HttpServer::takePlace() {
  async::ConnectionGate& gate = pool_.Gate();
  while (!shutting_) {
    if (gate.TryEnter()) co_return true;
    async::Wakeup wakeup(acceptStrand_);
    placeWaker_ = wakeup.Waker();
    if (gate.TryEnter(*placeWaker_)) {
      placeWaker_.reset();
      co_return true;
    }
    co_await wakeup.Wait();
    gate.Forget(*placeWaker_);
    placeWaker_.reset();
  }
  co_return false;
}

asio::awaitable<void> HttpServer::acceptLoop(std::function<void(Status)> done) {
  for (;;) {
    if (!co_await takePlace()) {
      done(std::nullopt);
      co_return;
    }
    std::size_t loop = pool_.Next();
    auto [ec, sock] = co_await acceptor_.async_accept(pool_.At(loop), tuple_awaitable);
    if (ec) {
      pool_.Gate().Leave();
      if (shutting_ || ec == asio::error::operation_aborted) {
        done(std::nullopt);
        co_return;
      }
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec == asio::error::connection_aborted) {
        // Out of descriptors or memory for a moment all the same (the gate's reserve fell
        // short, or the whole system ran out): back off instead of spinning.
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
    conn->remote = remoteText(sock);
    auto ex = sock.get_executor();
    if (tls_) {
      conn->tls.emplace(std::move(sock), tls_->Context());
    } else {
      conn->plain.emplace(std::move(sock));
    }
    {
      std::lock_guard lock(mu_);
      conns_.insert(conn);
      open_.fetch_add(1, std::memory_order_relaxed);
    }
    // The slot lets an HTTP/1.1 session cancel its own handler when the client goes away.
    auto slot = conn->cancel.slot();
    asio::co_spawn(ex, tls_ ? tlsSession(conn) : plainSession(conn),
                   asio::bind_cancellation_slot(slot, asio::detached));
  }
}

void HttpServer::begin(const std::shared_ptr<Connection>& c) { watch_.Add(*c, pool_.At(c->loop)); }

void HttpServer::end(const std::shared_ptr<Connection>& c) {
  watch_.Remove(*c);
  c->Close();
  {
    std::lock_guard lock(mu_);
    if (conns_.erase(c) == 0) return;
    open_.fetch_sub(1, std::memory_order_relaxed);
    if (conns_.empty()) drained_.notify_all();
  }
  pool_.Gate().Leave();
}

asio::awaitable<void> HttpServer::plainSession(std::shared_ptr<Connection> conn) {
  begin(conn);
  try {
    ip::tcp::socket& sock = conn->socket();
    // Sends are tried in place first; they must never block the loop.
    sock.non_blocking(true);
    co_await ServeHttp1(conn, sock, shared_);
  } catch (const std::exception& e) {
    // The engine's recovery catches what handlers raise; what arrives here failed in the
    // connection's own code. It ends this connection only.
    logError("http: connection from " + conn->remote + " failed: " + e.what(),
             routineException(e, conn->timedOut));
  }
  end(conn);
}

// Looks at the first bytes without consuming them: a plain HTTP client gets a readable answer
// instead of a failed handshake. True when the handshake succeeded.
asio::awaitable<bool> HttpServer::handshake(Connection& c) {
  auto& sock = c.socket();
  StepDeadline step(c, watch_.Now() + opt_.limits.readTimeout);
  auto [wec] = co_await sock.async_wait(ip::tcp::socket::wait_read, tuple_awaitable);
  if (wec) co_return false;
  char head[5] = {};
  ssize_t n = ::recv(sock.native_handle(), head, sizeof head, MSG_PEEK);
  if (n > 0 && static_cast<unsigned char>(head[0]) != 0x16 &&
      looksLikeHTTP(std::string_view(head, static_cast<size_t>(n)))) {
    static constexpr std::string_view kAnswer =
        "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
    step.Extend(watch_.Now() + opt_.limits.writeTimeout);
    co_await asio::async_write(c.lowest(), asio::buffer(kAnswer), tuple_awaitable);
    logError("http: TLS handshake error from " + c.remote +
                 ": client sent an HTTP request to an HTTPS server",
             false);
    co_return false;
  }
  // What the chooser read of the hello; OpenSSL takes it before reading the socket.
  std::string read;
  if (const auto& choose = tls_->Chooser()) {
    auto chosen = co_await choose(c);
    if (!chosen) {
      logError("http: TLS handshake error from " + c.remote + ": " + chosen.error().Message(),
               RoutineFailure(chosen.error().Kind(), c.timedOut));
      co_return false;
    }
    read = std::move(*chosen);
    // The chooser's own wait (for a certificate) ended the step's deadline.
    step.Extend(watch_.Now() + opt_.limits.readTimeout);
  }
  auto [ec, used] = co_await c.tls->async_handshake(asio::ssl::stream_base::server,
                                                    asio::buffer(read), tuple_awaitable);
  if (ec) {
    std::string reason = c.timedOut ? "i/o timeout" : handshakeReason(ec);
    const int sslReason = ec.category() == asio::error::get_ssl_category()
                              ? ERR_GET_REASON(static_cast<unsigned long>(ec.value()))
                              : 0;
    if (sslReason == SSL_R_CERTIFICATE_VERIFY_FAILED) {
      reason += std::string(": ") +
                X509_verify_cert_error_string(SSL_get_verify_result(c.tls->native_handle()));
    }
    if (opt_.certificateRefused && !c.timedOut) {
      if (sslReason == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE) opt_.certificateRefused("missing");
      if (sslReason == SSL_R_CERTIFICATE_VERIFY_FAILED) opt_.certificateRefused("untrusted");
    }
    logError("http: TLS handshake error from " + c.remote + ": " + reason,
             RoutineFailure(ec, c.timedOut));
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> HttpServer::tlsSession(std::shared_ptr<Connection> conn) {
  begin(conn);
  try {
    if (co_await handshake(*conn)) {
      const unsigned char* proto = nullptr;
      unsigned int len = 0;
      SSL_get0_alpn_selected(conn->tls->native_handle(), &proto, &len);
      if (std::string_view(reinterpret_cast<const char*>(proto), len) == "h2") {
        co_await ServeHttp2(conn, shared_);
      } else {
        co_await ServeHttp1(conn, *conn->tls, shared_);
      }
    }
  } catch (const std::exception& e) {
    logError("http: connection from " + conn->remote + " failed: " + e.what(),
             routineException(e, conn->timedOut));
  }
  end(conn);
}

Status HttpServer::Shutdown(TimePoint deadline) {
  shutting_ = true;
  asio::post(acceptStrand_, [this] {
    boost::system::error_code ec;
    acceptor_.close(ec);
    if (placeWaker_) placeWaker_->Wake();
  });
  {
    std::lock_guard lock(mu_);
    for (const auto& c : conns_) c->NotifyShutdown();
  }
  std::unique_lock lock(mu_);
  for (;;) {
    if (conns_.empty()) return std::nullopt;
    // A connection that finished its request since the last look is idle now.
    for (const auto& c : conns_) {
      if (c->idle) c->CloseIfIdle();
    }
    if (time().Now() >= deadline) return Error("context deadline exceeded");
    // Woken when the last connection ends; otherwise looks again soon, for connections gone
    // idle and for the deadline, which is on the server's clock rather than this wait's.
    drained_.wait_for(lock, std::chrono::milliseconds(10), [&] { return conns_.empty(); });
  }
}

}  // namespace vyn::http
