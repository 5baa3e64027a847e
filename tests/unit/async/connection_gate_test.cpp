#include "async/connection_gate.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

namespace vyn::async {
namespace {

namespace asio = boost::asio;

TEST(ConnectionGate, HoldsNoMoreThanItsCap) {
  ConnectionGate gate(2);
  EXPECT_TRUE(gate.TryEnter());
  EXPECT_TRUE(gate.TryEnter());
  EXPECT_FALSE(gate.TryEnter());
  gate.Leave();
  EXPECT_TRUE(gate.TryEnter());
  EXPECT_FALSE(gate.TryEnter());
}

// Listeners waiting at a full gate resume once any connection ends, on whichever thread it
// ends; one that gave up is left alone.
TEST(ConnectionGate, AGivenBackPlaceWakesEveryWatcher) {
  asio::io_context io;
  ConnectionGate gate(1);
  ASSERT_TRUE(gate.TryEnter());

  struct Watcher {
    Wakeup wakeup;
    bool woken = false;
  };
  Watcher first{Wakeup(io.get_executor())}, second{Wakeup(io.get_executor())},
      gaveUp{Wakeup(io.get_executor())};
  for (Watcher* w : {&first, &second, &gaveUp}) {
    EXPECT_FALSE(gate.TryEnter(w->wakeup.Waker()));
    asio::co_spawn(
        io, [w]() -> asio::awaitable<void> { w->woken = co_await w->wakeup.Wait(); },
        asio::detached);
  }
  gate.Forget(gaveUp.wakeup.Waker());
  io.poll();
  EXPECT_FALSE(first.woken || second.woken);

  std::thread([&] { gate.Leave(); }).join();
  io.poll();
  EXPECT_TRUE(first.woken);
  EXPECT_TRUE(second.woken);
  EXPECT_FALSE(gaveUp.woken);
  // Only one of them gets the place; the other watches again.
  EXPECT_TRUE(gate.TryEnter(first.wakeup.Waker()));
  EXPECT_FALSE(gate.TryEnter(second.wakeup.Waker()));
}

}  // namespace
}  // namespace vyn::async
