#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "api/http/engine.hpp"
#include "api/http/io_pool.hpp"
#include "common/error.hpp"

namespace vyn::http {

struct ServerOptions {
  std::string addr;
  // Bounds the reading of each whole request, headers and body.
  std::chrono::milliseconds readTimeout{10000};
  // Bounds the writing of a response, counted from the end of the request's headers.
  std::chrono::milliseconds writeTimeout{30000};
  // Closes a keep-alive connection that waits this long for its next request.
  std::chrono::milliseconds idleTimeout{60000};
  std::size_t headerLimit = 8 * 1024;
  std::size_t bodyLimit = 64 * 1024 * 1024;
  // The JSON answer to a body over bodyLimit.
  std::string tooLargeBody = R"({"success":false,"error":"request body too large"})";
  // Where connection-level errors go (failed TLS handshakes and the like).
  std::function<void(std::string_view)> errorLog;
  // Offered application protocols over TLS, in preference order.
  std::vector<std::string> alpn = {"http/1.1"};
};

// An HTTP/1.1 server on one listener: each connection is a coroutine on one of the pool's
// loops, so no thread is tied to a connection and a handler that waits stalls nobody. Work
// that computes for long (parsing a huge listing) holds up the other connections of its loop
// for that time. The pool must be stopped before the server is destroyed: each loop's
// deadline check may still be waiting on its timer after the last connection has gone.
class HttpServer {
 public:
  HttpServer(IoPool& pool, const Engine& engine, ServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Runs the listener's start-up (Listen, UseTLS, Serve) on the strand that a shutdown uses to
  // close the listener, so the two never touch it at once.
  void Start(std::function<void()> task);
  // Binds and listens. Errors read like "listen tcp 127.0.0.1:80: bind: permission denied".
  Status Listen();
  bool ShuttingDown() const { return shutting_; }
  // Serves TLS with this context from now on (call before Serve).
  void UseTLS(std::shared_ptr<asio::ssl::context> tls) { tls_ = std::move(tls); }
  // Accepts connections until Shutdown; done gets nullopt after a shutdown, an error otherwise.
  void Serve(std::function<void(Status)> done);
  // Stops accepting, closes idle connections and waits for the others to finish their current
  // request, until the deadline. Blocks the calling thread, which must not be an io thread.
  Status Shutdown(std::chrono::steady_clock::time_point deadline);

  // The bound port (useful with port 0).
  unsigned short Port() const;

  struct Connection;

 private:
  asio::awaitable<void> acceptLoop(std::function<void(Status)> done);
  template <class Stream>
  asio::awaitable<void> session(std::shared_ptr<Connection> conn, Stream& stream,
                                std::string remote);
  asio::awaitable<void> plainSession(std::shared_ptr<Connection> conn);
  asio::awaitable<void> tlsSession(std::shared_ptr<Connection> conn);
  asio::awaitable<void> h2Session(std::shared_ptr<Connection> conn, std::string remote);
  void track(const std::shared_ptr<Connection>& c);
  void untrack(const std::shared_ptr<Connection>& c);

  // The connections of one loop whose deadlines that loop checks; touched only on that loop.
  struct LoopWatch {
    std::vector<Connection*> conns;
    bool sweeping = false;
  };
  void watch(Connection& c);
  void unwatch(Connection& c);
  asio::awaitable<void> sweep(LoopWatch& w);
  std::chrono::milliseconds sweepInterval() const;

  IoPool& pool_;
  const Engine& engine_;
  ServerOptions opt_;
  asio::strand<asio::io_context::executor_type> acceptStrand_;
  asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::atomic<bool> shutting_{false};
  std::mutex mu_;
  std::unordered_set<std::shared_ptr<Connection>> conns_;
  std::vector<LoopWatch> watches_;  // one per loop of the pool
};

}  // namespace vyn::http
