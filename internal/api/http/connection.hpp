#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "api/http/server.hpp"

namespace vyn::http {

// One accepted connection, plain or TLS. Shared between its session coroutine and the server's
// registry, so that a shutdown can close it from another thread safely.
struct HttpServer::Connection : std::enable_shared_from_this<Connection> {
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
  // True while no request is in progress: a shutdown may close the connection at once.
  std::atomic<bool> idle{true};

  beast::tcp_stream& lowest() { return plain ? *plain : tls->next_layer(); }

  // Runs on the connection's strand when a shutdown begins; a protocol session may set it to
  // wind down politely (HTTP/2 announces that it takes no new streams).
  std::function<void()> onShutdown;

  void NotifyShutdown() {
    asio::post(lowest().get_executor(), [self = shared_from_this()] {
      if (self->onShutdown) self->onShutdown();
    });
  }

  // Closes the connection unless a request has begun meanwhile: idle changes only on the
  // strand, so checking it there cannot race with a request that is just arriving.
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
