#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>

#include "api/http/server.hpp"

namespace vyn::http {

// The monotonic clock at the kernel's tick (a few milliseconds). Deadlines are checked that
// coarsely anyway, and reading this clock costs far less than the precise one.
inline std::chrono::steady_clock::time_point CoarseNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return std::chrono::steady_clock::time_point(std::chrono::seconds(ts.tv_sec) +
                                               std::chrono::nanoseconds(ts.tv_nsec));
}

// One accepted connection, plain or TLS. Shared between its session coroutine and the server's
// registry, so that a shutdown can close it from another thread safely.
struct HttpServer::Connection : std::enable_shared_from_this<Connection> {
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
  // True while no request is in progress: a shutdown may close the connection at once.
  std::atomic<bool> idle{true};

  beast::tcp_stream& lowest() { return plain ? *plain : tls->next_layer(); }

  // When the current step (reading a request, waiting for the next, writing an answer) must
  // be over; the loop's watch closes the connection once it has passed. Written and read
  // only on the connection's loop, so per request it costs a store instead of timer work.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  bool timedOut = false;
  std::size_t loop = 0;       // index of the loop in the pool
  std::size_t watchSlot = 0;  // position in that loop's watch list

  void Expire() {
    timedOut = true;
    deadline = std::chrono::steady_clock::time_point::max();
    boost::system::error_code ec;
    lowest().socket().close(ec);
  }

  // Runs on the connection's loop when a shutdown begins; a protocol session may set it to
  // wind down politely (HTTP/2 announces that it takes no new streams).
  std::function<void()> onShutdown;

  void NotifyShutdown() {
    asio::post(lowest().get_executor(), [self = shared_from_this()] {
      if (self->onShutdown) self->onShutdown();
    });
  }

  // Closes the connection unless a request has begun meanwhile: idle changes only on the
  // loop, so checking it there cannot race with a request that is just arriving.
  void CloseIfIdle() {
    asio::post(lowest().get_executor(), [self = shared_from_this()] {
      if (!self->idle) return;
      boost::system::error_code ec;
      self->lowest().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      self->lowest().socket().close(ec);
    });
  }
};

}  // namespace vyn::http
