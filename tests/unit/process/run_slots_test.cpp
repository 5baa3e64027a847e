/*
 * Wraps a factory of fake commands with Bounded and checks how many run at once, in what order,
 * and what happens to one cancelled while it waits. The fakes sleep on a timer and record
 * themselves in a shared Gauge, which the tests read once their loops have finished.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "process/run_slots.hpp"

namespace vyn::process {
namespace {

using namespace std::chrono_literals;

// Commands that take a while and record which ran, in what order, and how many at once.
struct Gauge {
  // Guards the fields below, as commands may run on loops in different threads.
  std::mutex mu;
  int running = 0;
  int peak = 0;
  std::vector<std::string> started;

  // The returned factory and its commands keep a reference to this Gauge, so it has to outlive
  // them.
  CommandFactory Factory(std::chrono::milliseconds duration) {
    return [this, duration](const std::string& name, std::vector<std::string>) {
      return std::unique_ptr<Command>(new Timed(*this, name, duration));
    };
  }

  class Timed : public Command {
   public:
    Timed(Gauge& g, std::string name, std::chrono::milliseconds d)
        : g_(g), name_(std::move(name)), d_(d) {}
    void SetInputSource(std::unique_ptr<InputSource>) override {}
    asio::awaitable<CommandResult> Run() override {
      {
        // The lock ends with this block, before the coroutine suspends. Held across the wait, it
        // would block other commands on the same thread, and the timer that should release it
        // could not fire.
        std::lock_guard lock(g_.mu);
        g_.peak = std::max(g_.peak, ++g_.running);
        g_.started.push_back(name_);
      }
      asio::steady_timer timer(co_await asio::this_coro::executor, d_);
      co_await timer.async_wait(asio::use_awaitable);
      std::lock_guard lock(g_.mu);
      --g_.running;
      co_return CommandResult{name_, std::nullopt};
    }

   private:
    Gauge& g_;
    std::string name_;
    std::chrono::milliseconds d_;
  };
};

// The name is taken by value because the coroutine outlives the call that made it; factory and out
// are references and must last until it ends. The temporary command lives until the awaited run is
// done.
asio::awaitable<void> runOne(CommandFactory& factory, std::string name, CommandResult& out) {
  out = co_await factory(name, {})->Run();
}

TEST(Bounded, RunsFromManyLoopsShareTheSlots) {
  Gauge gauge;
  CommandFactory bounded = Bounded(gauge.Factory(20ms), 3);
  asio::io_context loops[2];
  std::vector<CommandResult> results(24);
  for (int i = 0; i < 24; ++i) {
    // Even runs go to one loop and odd ones to the other, so a slot freed on one thread may have
    // to wake a waiter on the other.
    asio::co_spawn(loops[i % 2], runOne(bounded, std::to_string(i), results[i]), asio::detached);
  }
  std::thread other([&] { loops[1].run(); });
  loops[0].run();
  other.join();

  EXPECT_LE(gauge.peak, 3);
  EXPECT_EQ(gauge.started.size(), 24u);
  for (int i = 0; i < 24; ++i) {
    // A run left waiting when its loop stopped would not have filled in its output.
    EXPECT_FALSE(results[i].error) << results[i].error->Message();
    EXPECT_EQ(results[i].output, std::to_string(i));
  }
}

TEST(Bounded, WaitersGoInTheOrderTheyAskedAndACancelledOneNeverRuns) {
  Gauge gauge;
  // With a single slot the first command holds it for 30 ms while the other two queue up behind
  // it.
  CommandFactory bounded = Bounded(gauge.Factory(30ms), 1);
  asio::io_context io;
  CommandResult first, cancelled, last;
  asio::cancellation_signal stop;
  asio::co_spawn(io, runOne(bounded, "first", first), asio::detached);
  asio::co_spawn(io, runOne(bounded, "cancelled", cancelled),
                 asio::bind_cancellation_slot(stop.slot(), asio::detached));
  asio::co_spawn(io, runOne(bounded, "last", last), asio::detached);
  // 5 ms falls well inside those 30 ms, so the cancellation hits a run that is still waiting.
  asio::steady_timer soon(io, 5ms);
  soon.async_wait([&](auto) { stop.emit(asio::cancellation_type::terminal); });
  io.run();

  EXPECT_EQ(gauge.started, (std::vector<std::string>{"first", "last"}));
  ASSERT_TRUE(cancelled.error);
  // The cancelled waiter gets its error as an ordinary result, and its place in the queue must not
  // keep last from running.
  EXPECT_EQ(cancelled.error->Kind(), ErrorKind::Cancelled);
  EXPECT_FALSE(first.error);
  EXPECT_FALSE(last.error);
  EXPECT_EQ(gauge.peak, 1);
}

}  // namespace
}  // namespace vyn::process
