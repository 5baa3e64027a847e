#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <stdexcept>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/shared_run.hpp"

namespace vyn::async {
namespace {

using namespace std::chrono_literals;

// An operation that takes `duration` and counts its runs; a run that is stopped says so.
struct Counted {
  std::atomic<int> runs{0};
  std::atomic<int> stopped{0};
  std::chrono::milliseconds duration;

  SharedRun<int> Shared() {
    return SharedRun<int>([this]() -> asio::awaitable<int> {
      int n = ++runs;
      asio::steady_timer timer(co_await asio::this_coro::executor, duration);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) ++stopped;
      co_return n;
    });
  }
};

using Got = std::shared_ptr<const int>;

asio::awaitable<void> join(const SharedRun<int>& shared, std::uint64_t gen, Got& out) {
  out = co_await shared.Join(gen);
}

TEST(SharedRun, ConcurrentCallersOnManyLoopsShareOneRun) {
  Counted op{.duration = 30ms};
  auto shared = op.Shared();
  asio::io_context loops[2];
  std::vector<Got> got(20);
  for (int i = 0; i < 20; ++i)
    asio::co_spawn(loops[i % 2], join(shared, 7, got[i]), asio::detached);
  std::thread other([&] { loops[1].run(); });
  loops[0].run();
  other.join();

  EXPECT_EQ(op.runs, 1);
  for (const Got& g : got) {
    ASSERT_TRUE(g);
    EXPECT_EQ(g.get(), got[0].get());  // one result in memory, not one per caller
  }
}

TEST(SharedRun, ANewGenerationOrAFinishedRunIsNeverJoined) {
  Counted op{.duration = 20ms};
  auto shared = op.Shared();
  asio::io_context io;
  Got before, after, later;
  asio::co_spawn(io, join(shared, 1, before), asio::detached);
  asio::co_spawn(io, join(shared, 2, after), asio::detached);  // a change came in between
  io.run();
  io.restart();
  asio::co_spawn(io, join(shared, 2, later), asio::detached);
  io.run();

  EXPECT_EQ(op.runs, 3);
  EXPECT_EQ((std::vector<int>{*before, *after, *later}), (std::vector<int>{1, 2, 3}));
}

TEST(SharedRun, ARunStopsOnlyWhenEveryCallerHasGone) {
  Counted op{.duration = 50ms};
  auto shared = op.Shared();
  asio::io_context io;
  asio::cancellation_signal stopOne, stopTwo;
  Got leaves, stays;
  asio::co_spawn(io, join(shared, 1, leaves),
                 asio::bind_cancellation_slot(stopOne.slot(), asio::detached));
  asio::co_spawn(io, join(shared, 1, stays), asio::detached);
  asio::steady_timer soon(io, 5ms);
  soon.async_wait([&](auto) { stopOne.emit(asio::cancellation_type::terminal); });
  io.run();
  EXPECT_FALSE(leaves);
  ASSERT_TRUE(stays);
  EXPECT_EQ(op.stopped, 0);

  io.restart();
  Got alone;
  asio::co_spawn(io, join(shared, 1, alone),
                 asio::bind_cancellation_slot(stopTwo.slot(), asio::detached));
  soon.expires_after(5ms);
  soon.async_wait([&](auto) { stopTwo.emit(asio::cancellation_type::terminal); });
  io.run();
  EXPECT_FALSE(alone);
  EXPECT_EQ(op.stopped, 1);
}

// The run's state holds the signal that its spawned coroutine's cancellation state lives in.
// When the operation never suspends (nft that cannot even be started), that coroutine still
// uses it after the operation has returned, while the caller, which finds the result at once,
// has already let go of the state. The operation fills this thread's cache of cancellation
// handler memory before returning: a block freed after that is freed for real, so that
// AddressSanitizer sees a later read of it instead of recycled memory.
TEST(SharedRun, TheStateOutlivesTheRunsCoroutine) {
  struct Ignore {
    void operator()(asio::cancellation_type) {}
  };
  std::array<asio::cancellation_signal, 32> spare;
  for (auto& s : spare) s.slot().emplace<Ignore>();
  SharedRun<int> shared([&]() -> asio::awaitable<int> {
    for (auto& s : spare) s.slot().clear();
    co_return 1;
  });
  asio::io_context io;
  Got got;
  asio::co_spawn(io, join(shared, 1, got), asio::detached);
  io.run();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 1);
}

TEST(SharedRun, AnExceptionReachesEveryCaller) {
  SharedRun<int> shared([]() -> asio::awaitable<int> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    throw std::runtime_error("broken");
  });
  asio::io_context io;
  int caught = 0;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(io, shared.Join(1), [&](std::exception_ptr e, Got) {
      try {
        if (e) std::rethrow_exception(e);
      } catch (const std::runtime_error& err) {
        caught += std::string(err.what()) == "broken";
      }
    });
  }
  io.run();
  EXPECT_EQ(caught, 3);
}

}  // namespace
}  // namespace vyn::async
