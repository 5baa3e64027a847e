/*
 * Suspends the waiter on a timer that never expires by itself, so it resumes only through
 * cancellation.
 */
#include "async/event.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vyn::async {

namespace asio = boost::asio;

asio::awaitable<void> Event::Wait() {
  while (!set_) {
    timer_.expires_at(asio::steady_timer::time_point::max());
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    // Set and a cancelled waiter both abort the timer; this state tells them apart.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
}

}  // namespace vyn::async
