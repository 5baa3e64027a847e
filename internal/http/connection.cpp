/*
 * Closes connections whose step has run out of time or whose server is shutting down. Each loop
 * has at most one sweep coroutine, which wakes once per tick, expires what is overdue and lets
 * running requests watch their client; Add starts it when needed, and it ends once its list is
 * empty.
 */
#include "http/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace vyn::http {

void Connection::Expire(TimePoint now) {
  if (onExpire) {
    onExpire(now);
    return;
  }
  timedOut = true;
  // Otherwise every later sweep would expire this connection again until it is removed.
  deadline_ = kNever;
  boost::system::error_code ec;
  socket().close(ec);
}

void Connection::Close() {
  boost::system::error_code ec;
  socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket().close(ec);
}

void Connection::NotifyShutdown() {
  // The captured pointer keeps the connection alive until the posted work has run on its loop.
  asio::post(lowest().get_executor(), [self = shared_from_this()] {
    if (self->onShutdown) self->onShutdown();
  });
}

void Connection::CloseIfIdle() {
  asio::post(lowest().get_executor(), [self = shared_from_this()] {
    if (self->idle) self->Close();
  });
}

std::chrono::milliseconds DefaultTick(std::chrono::milliseconds shortestTimeout) {
  // A timeout of 1000 ms gives 125 ms; 20 ms gives 2, raised to 5.
  return std::clamp(shortestTimeout / 8, std::chrono::milliseconds(5),
                    std::chrono::milliseconds(500));
}

void DeadlineWatch::Add(Connection& c, asio::io_context& ex) {
  Loop& w = loops_[c.loop];
  c.watchSlot = w.conns.size();
  w.conns.push_back(&c);
  if (!w.sweeping) {
    w.sweeping = true;
    asio::co_spawn(ex, sweep(w), asio::detached);
  }
}

void DeadlineWatch::Remove(Connection& c) {
  Loop& w = loops_[c.loop];
  Connection* last = w.conns.back();
  // The last entry fills the gap, so c must be in the list: removing A from [A, B, C] leaves [C,
  // B].
  w.conns[c.watchSlot] = last;
  last->watchSlot = c.watchSlot;
  w.conns.pop_back();
}

asio::awaitable<void> DeadlineWatch::sweep(Loop& w) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!w.conns.empty()) {
    timer.expires_after(tick_);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    const auto now = clock_->Now();
    // Expiry only closes sockets or queues work, so the list stays as it is here.
    for (std::size_t i = 0; i < w.conns.size(); ++i) {
      Connection& c = *w.conns[i];
      if (c.Deadline() <= now) {
        c.Expire(now);
      } else if (c.running) {
        c.running->Watch();
      }
    }
  }
  // Nothing suspends between the empty check and this store, so no Add on this loop can slip in
  // between.
  w.sweeping = false;
}

}  // namespace vyn::http
