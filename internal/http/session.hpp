#pragma once

#include <atomic>
#include <memory>

#include "http/body_budget.hpp"
#include "http/connection.hpp"
#include "http/exchange.hpp"

namespace vyn::http {

class Engine;

// What every connection of one server shares: the routes, the bounds, the clock and the memory
// for bodies.
struct SessionShared {
  const Engine& engine;
  const Limits& limits;
  DeadlineWatch& watch;
  BodyBudget& budget;
  const std::atomic<bool>& shutting;
};

// Serves HTTP/1.1 requests one after another on the connection until it ends. Stream is the
// plain socket or the TLS stream of conn.
template <class Stream>
asio::awaitable<void> ServeHttp1(std::shared_ptr<Connection> conn, Stream& stream,
                                 const SessionShared& shared);

// Serves HTTP/2 on the TLS stream of conn until the connection ends.
asio::awaitable<void> ServeHttp2(std::shared_ptr<Connection> conn, const SessionShared& shared);

}  // namespace vyn::http
