#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "async/wakeup.hpp"
#include "base/error.hpp"
#include "base/time_source.hpp"
#include "http/body_budget.hpp"
#include "http/connection.hpp"
#include "http/engine.hpp"
#include "http/exchange.hpp"
#include "http/io_pool.hpp"
#include "http/session.hpp"
#include "http/tls.hpp"

namespace vyn::http {

// Whether a connection that failed with ec (or with an error of kind, where the server's own
// certificate chooser refused it) failed the way scanners and stray clients make connections
// fail: the peer hung up or broke the connection without timing out, or asked for a protocol
// or TLS version the server does not speak, or did not speak TLS.
bool RoutineFailure(const boost::system::error_code& ec, bool timedOut);
bool RoutineFailure(ErrorKind kind, bool timedOut);

// Memory for request bodies held at once, across all connections, unless told otherwise.
inline constexpr std::size_t kDefaultBodyMemory = std::size_t{256} << 20;

struct ServerOptions {
  std::string addr;
  Limits limits;
  // Memory for request bodies held at once, across all connections.
  std::size_t bodyMemory = kDefaultBodyMemory;
  // The clock of every deadline, and how often each loop checks them (0: from the timeouts).
  std::shared_ptr<const TimeSource> time = RealTime();
  std::chrono::milliseconds tick{0};
  // Where connection-level errors go (failed TLS handshakes and the like). routine: a failure
  // that any port open to the internet sees all day (RoutineFailure), which an owner may leave
  // unread.
  std::function<void(std::string_view line, bool routine)> errorLog;
  // Told of each client refused for its certificate when one is required: "missing" when it
  // gave none, "untrusted" when it failed verification.
  std::function<void(std::string_view reason)> certificateRefused;
};

// An HTTP server on one listener, HTTP/1.1 on plain connections and HTTP/1.1 or HTTP/2 over
// TLS. Each connection is a coroutine on one of the pool's loops, so no thread is tied to a
// connection and a handler that waits stalls nobody. Work that computes for long (parsing a
// huge listing) holds up the other connections of its loop for that time. The pool must be
// stopped before the server is destroyed: each loop's deadline check may still be waiting on
// its timer after the last connection has gone.
class HttpServer {
 public:
  HttpServer(IoPool& pool, const Engine& engine, ServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Runs the listener's start-up (Listen, UseTLS, Serve) on the strand that a shutdown uses to
  // close the listener, so the two never touch it at once.
  void Start(std::function<void()> task);
  // Binds and listens. Errors read like "listen tcp 127.0.0.1:80: bind: permission denied"; a
  // failed bind (the port taken, or privileged) is a Conflict.
  Status Listen();
  bool ShuttingDown() const { return shutting_; }
  // Serves TLS with this state from now on (call before Serve).
  void UseTLS(std::shared_ptr<TlsServer> tls) { tls_ = std::move(tls); }
  // Accepts connections until Shutdown; done gets nullopt after a shutdown, an error otherwise.
  // While the pool's gate is full it accepts nothing, and clients wait in the kernel's backlog.
  void Serve(std::function<void(Status)> done);
  // Stops accepting, closes idle connections and waits for the others to finish their current
  // request, until the deadline (on the server's clock). Blocks the calling thread, which must
  // not be an io thread.
  Status Shutdown(TimePoint deadline);
  const TimeSource& time() const { return *opt_.time; }

  // The bound port (useful with port 0).
  unsigned short Port() const;
  // Connections accepted and not yet closed.
  std::size_t OpenConnections() const { return open_.load(std::memory_order_relaxed); }

 private:
  asio::awaitable<void> acceptLoop(std::function<void(Status)> done);
  asio::awaitable<bool> takePlace();
  asio::awaitable<void> plainSession(std::shared_ptr<Connection> conn);
  asio::awaitable<void> tlsSession(std::shared_ptr<Connection> conn);
  asio::awaitable<bool> handshake(Connection& c);
  void begin(const std::shared_ptr<Connection>& c);
  void end(const std::shared_ptr<Connection>& c);
  void logError(const std::string& line, bool routine) const;

  IoPool& pool_;
  ServerOptions opt_;
  asio::strand<asio::io_context::executor_type> acceptStrand_;
  asio::ip::tcp::acceptor acceptor_;
  // Set while the accept loop waits for a place at the pool's gate, so that a shutdown can end
  // the wait. Touched on acceptStrand_ only.
  std::optional<async::Wakeup::Handle> placeWaker_;
  std::shared_ptr<TlsServer> tls_;
  std::atomic<bool> shutting_{false};
  DeadlineWatch watch_;
  BodyBudget budget_;
  SessionShared shared_;
  std::mutex mu_;
  std::condition_variable drained_;
  std::unordered_set<std::shared_ptr<Connection>> conns_;
  std::atomic<std::size_t> open_{0};
};

}  // namespace vyn::http
