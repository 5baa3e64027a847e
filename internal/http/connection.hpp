#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/time_source.hpp"
#include "http/context.hpp"

namespace vyn::http {

// A request whose handler is running and whose client may be watched for leaving.
class RunningRequest {
 public:
  virtual ~RunningRequest() = default;
  // Starts watching, if the connection is free to be read; idempotent.
  virtual void Watch() = 0;
};

// One accepted connection, plain or TLS. Shared between its session coroutine and the server's
// registry, so that a shutdown can close it from another thread safely. Everything but `idle`
// is touched only on the connection's loop.
struct Connection : std::enable_shared_from_this<Connection> {
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
  std::string remote;  // "ip:port", "[ip]:port" for IPv6
  // True while no request is in progress: a shutdown may close the connection at once.
  std::atomic<bool> idle{true};

  // When the current step must be over (StepDeadline).
  TimePoint Deadline() const { return deadline_; }
  bool timedOut = false;
  // Set by a protocol session that handles its own deadlines (HTTP/2 resets single streams);
  // without it an expired connection is closed.
  std::function<void(TimePoint now)> onExpire;
  // Runs on the connection's loop when a shutdown begins; a protocol session may set it to
  // wind down politely (HTTP/2 announces that it takes no new streams).
  std::function<void()> onShutdown;

  // Bytes read but not yet parsed (HTTP/1.1: a pipelined request, or read while watching).
  beast::flat_buffer buffer;
  // Cancels the handler of the request in progress (HTTP/1.1): emitted when the client goes.
  asio::cancellation_signal cancel;

  // The request whose handler runs now (HTTP/1.1). The loop's watch starts watching its
  // client once the handler has outlasted a tick: most answer at once and never need it.
  RunningRequest* running = nullptr;
  std::size_t loop = 0;       // index of the loop in the pool
  std::size_t watchSlot = 0;  // position in that loop's watch list

  beast::tcp_stream& lowest() { return plain ? *plain : tls->next_layer(); }
  asio::ip::tcp::socket& socket() { return lowest().socket(); }

  void Expire(TimePoint now);
  // Ends the connection at once: both directions shut, the socket closed.
  void Close();
  void NotifyShutdown();
  // Closes the connection unless a request has begun meanwhile: idle changes only on the
  // loop, so checking it there cannot race with a request that is just arriving.
  void CloseIfIdle();

 private:
  friend class StepDeadline;
  TimePoint deadline_ = kNever;
};

// The deadline of one step of a connection (reading a request, waiting for the next, writing
// an answer, waiting for a certificate): set while the object lives, moved by Extend, and gone
// when the step ends, however it ends. The loop's watch calls Expire once it has passed; per
// step this costs a store instead of timer work. Steps do not nest: a step that ends leaves the
// connection with no deadline until the next begins.
class [[nodiscard]] StepDeadline {
 public:
  StepDeadline(Connection& c, TimePoint at) : c_(c) { c_.deadline_ = at; }
  ~StepDeadline() { c_.deadline_ = kNever; }
  StepDeadline(const StepDeadline&) = delete;
  StepDeadline& operator=(const StepDeadline&) = delete;

  void Extend(TimePoint at) { c_.deadline_ = at; }

 private:
  Connection& c_;
};

// The connections of each loop whose deadlines that loop checks: one timer per loop instead of
// a timer armed and cancelled for each read and write of each request.
class DeadlineWatch {
 public:
  DeadlineWatch(std::size_t loops, std::shared_ptr<const TimeSource> clock,
                std::chrono::milliseconds tick)
      : clock_(std::move(clock)), tick_(tick), loops_(loops) {}

  const TimeSource& time() const { return *clock_; }
  TimePoint Now() const { return clock_->Now(); }

  // Both on the connection's loop, whose executor is ex.
  void Add(Connection& c, asio::io_context& ex);
  void Remove(Connection& c);

 private:
  struct Loop {
    std::vector<Connection*> conns;
    bool sweeping = false;
  };
  asio::awaitable<void> sweep(Loop& loop);

  std::shared_ptr<const TimeSource> clock_;
  std::chrono::milliseconds tick_;
  std::vector<Loop> loops_;
};

// Fine enough that a deadline is kept to within an eighth of the shortest timeout, coarse
// enough that an idle agent hardly ever wakes.
std::chrono::milliseconds DefaultTick(std::chrono::milliseconds shortestTimeout);

}  // namespace vyn::http
