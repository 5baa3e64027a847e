// HTTP/2 over TLS: the protocol core keeps the state, this file moves bytes between it and the
// socket and runs each stream's exchange on the connection's loop, so the streams of one
// connection are served concurrently without a lock.
#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdlib>
#include <map>

#include "async/event.hpp"
#include "http/h2_core.hpp"
#include "http/session.hpp"

namespace vyn::http {
namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  H2Session(std::shared_ptr<Connection> conn, const SessionShared& shared)
      : conn_(std::move(conn)),
        shared_(shared),
        core_(shared.limits, H2Core::Settings{}, shared.watch.Now()) {}

  asio::awaitable<void> Run() {
    Connection& c = *conn_;
    auto self = shared_from_this();
    // The session winds down by itself on a shutdown: a GOAWAY, then the open streams finish.
    c.idle = false;
    c.onShutdown = [self] { self->shutdown(); };
    c.onExpire = [self](TimePoint now) { self->expire(now); };
    if (shared_.shutting) core_.GoAway();
    co_await flush();
    std::array<char, 16384> buf;
    while (!ended_) {
      updateDeadline();
      auto [ec, n] = co_await c.tls->async_read_some(asio::buffer(buf), tuple_awaitable);
      if (ec) break;
      Status broken = core_.Feed(std::string_view(buf.data(), n), shared_.watch.Now());
      handleEvents();
      co_await flush();
      if (broken || core_.Finished()) break;
      if (goneAway_ && core_.OpenStreams() == 0) break;
    }
    ended_ = true;
    c.onShutdown = nullptr;
    c.onExpire = nullptr;
    // Handlers still running learn that nobody waits for them any more.
    for (auto& [id, task] : tasks_) cancelTask(*task);
  }

 private:
  struct Task {
    asio::cancellation_signal cancel;
    std::optional<async::Event> body;
    bool gone = false;
    bool done = false;  // the exchange is over; nothing is left to cancel
  };

  class StreamIo final : public RequestIo {
   public:
    StreamIo(std::shared_ptr<H2Session> session, std::int32_t id, Task& task,
             std::optional<std::uint64_t> declared)
        : session_(std::move(session)),
          id_(id),
          task_(task),
          declared_(declared),
          reservation_(session_->shared_.budget) {}

    asio::awaitable<Result<std::string>> ReadBody() override {
      if (asked_) co_return Error("request body read twice");
      asked_ = true;
      H2Core& core = session_->core_;
      if (declared_) {
        if (Status refused = reservation_.Grow(*declared_)) co_return *refused;
      }
      core.OpenBody(id_);
      co_await session_->flush();  // the window updates let the client send the rest
      for (;;) {
        auto st = core.Body(id_);
        if (!st.exists || task_.gone) {
          task_.gone = true;
          co_return Error("the client went away while sending the body", ErrorKind::Closed);
        }
        if (st.tooLarge) co_return Error("request body too large", ErrorKind::TooLarge);
        if (!declared_) {
          if (Status refused = reservation_.Grow(st.size)) co_return *refused;
        }
        if (st.complete) co_return core.TakeBody(id_);
        if (!task_.body) task_.body.emplace(session_->conn_->lowest().get_executor());
        task_.body->Reset();
        session_->updateDeadline();
        co_await task_.body->Wait();
      }
    }
    bool ClientGone() const override { return task_.gone; }
    const Limits& Bounds() const override { return session_->shared_.limits; }

   private:
    std::shared_ptr<H2Session> session_;
    std::int32_t id_;
    Task& task_;
    std::optional<std::uint64_t> declared_;
    BodyReservation reservation_;
    bool asked_ = false;
  };

  void handleEvents() {
    for (const auto& ev : core_.TakeEvents()) {
      auto it = tasks_.find(ev.stream);
      switch (ev.kind) {
        case H2Core::EventKind::Request:
          if (ended_ || it != tasks_.end()) break;
          start(ev.stream);
          break;
        case H2Core::EventKind::Body:
          if (it != tasks_.end() && it->second->body) it->second->body->Set();
          break;
        case H2Core::EventKind::Closed:
          if (it != tasks_.end()) cancelTask(*it->second);
          break;
      }
    }
  }

  static void cancelTask(Task& task) {
    if (task.gone || task.done) return;
    task.gone = true;
    if (task.body) task.body->Set();
    task.cancel.emit(asio::cancellation_type::terminal);
  }

  void start(std::int32_t id) {
    auto task = std::make_unique<Task>();
    auto slot = task->cancel.slot();
    tasks_.emplace(id, std::move(task));
    // The task (and the signal its coroutine is bound to) goes only once the coroutine is over.
    auto ex = conn_->lowest().get_executor();
    asio::co_spawn(
        ex, serve(shared_from_this(), id),
        asio::bind_cancellation_slot(slot, [self = shared_from_this(), id, ex](std::exception_ptr) {
          asio::post(ex, [self, id] { self->tasks_.erase(id); });
        }));
  }

  static asio::awaitable<void> serve(std::shared_ptr<H2Session> self, std::int32_t id) {
    co_await asio::this_coro::throw_if_cancelled(false);
    Task& task = *self->tasks_.at(id);
    H2Core::TakenRequest taken = self->core_.TakeRequest(id);
    Parsed parsed;
    parsed.failure = taken.failure;
    parsed.keepAlive = true;
    std::optional<std::uint64_t> declared;
    if (taken.failure == ParseFailure::None) {
      parsed.head = &taken.head;
      // Checked against the limit already (Refusal) and by nghttp2 against the DATA received.
      auto cl = taken.head[bhttp::field::content_length];
      if (!cl.empty()) declared = std::strtoull(std::string(cl).c_str(), nullptr, 10);
    }
    StreamIo io(self, id, task, declared);
    Outcome out = co_await Exchange(self->shared_.engine, parsed, io, self->conn_->remote,
                                    self->shared_.limits, self->shared_.watch.time(),
                                    self->shared_.shutting, [] { return UnreadBody{}; });
    task.done = true;
    if (!self->ended_) {
      if (out.answer && !task.gone) {
        self->core_.Answer(id, std::move(*out.answer), self->shared_.watch.Now(),
                           out.writeDeadline);
      } else {
        self->core_.Reset(id, NGHTTP2_CANCEL);
      }
    }
    if (self->ended_) co_return;
    self->handleEvents();
    co_await self->flush();
    self->updateDeadline();
    if (self->goneAway_ && self->core_.OpenStreams() == 0) self->end();
  }

  void shutdown() {
    if (ended_ || goneAway_) return;
    goneAway_ = true;
    core_.GoAway();
    asio::co_spawn(conn_->lowest().get_executor(), flushThenMaybeEnd(shared_from_this()),
                   asio::detached);
  }

  static asio::awaitable<void> flushThenMaybeEnd(std::shared_ptr<H2Session> self) {
    co_await self->flush();
    if (self->core_.OpenStreams() == 0) self->end();
  }

  void expire(TimePoint now) {
    if (writing_ && writeDeadline_ <= now) {
      // The client takes nothing at all: the connection goes, and every answer with it.
      conn_->timedOut = true;
      end();
      return;
    }
    bool idle = core_.Expire(now);
    handleEvents();
    asio::co_spawn(conn_->lowest().get_executor(),
                   idle ? flushThenMaybeEnd(shared_from_this()) : flushOnly(shared_from_this()),
                   asio::detached);
    updateDeadline();
  }

  static asio::awaitable<void> flushOnly(std::shared_ptr<H2Session> self) {
    co_await self->flush();
  }

  void end() {
    if (ended_) return;
    ended_ = true;
    deadline_.Extend(kNever);
    conn_->Close();
  }

  void updateDeadline() {
    if (ended_) return;
    TimePoint next = core_.NextDeadline();
    if (writing_) next = std::min(next, writeDeadline_);
    deadline_.Extend(next);
  }

  // One writer at a time: a coroutine that finds a write under way leaves its output to it.
  asio::awaitable<void> flush() {
    if (ended_) co_return;
    if (writing_) {
      dirty_ = true;
      co_return;
    }
    writing_ = true;
    do {
      dirty_ = false;
      std::string out = core_.TakeOutput();
      if (out.empty()) break;
      writeDeadline_ = shared_.watch.Now() + shared_.limits.writeTimeout;
      updateDeadline();
      auto [ec, n] = co_await asio::async_write(*conn_->tls, asio::buffer(out), tuple_awaitable);
      if (ec) {
        end();
        break;
      }
      handleEvents();
    } while (!ended_ && (dirty_ || core_.WantsWrite()));
    writing_ = false;
    updateDeadline();
  }

  std::shared_ptr<Connection> conn_;
  // The session is one step that lasts until it ends: the nearest of its streams' deadlines
  // and of the write under way.
  StepDeadline deadline_{*conn_, kNever};
  const SessionShared& shared_;
  H2Core core_;
  std::map<std::int32_t, std::unique_ptr<Task>> tasks_;
  TimePoint writeDeadline_ = kNever;
  bool writing_ = false;
  bool dirty_ = false;
  bool goneAway_ = false;
  bool ended_ = false;
};

}  // namespace

asio::awaitable<void> ServeHttp2(std::shared_ptr<Connection> conn, const SessionShared& shared) {
  auto session = std::make_shared<H2Session>(std::move(conn), shared);
  co_await session->Run();
}

}  // namespace vyn::http
