#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/wakeup.hpp"

namespace vyn::async {

namespace asio = boost::asio;

// One run of an operation shared by the callers that ask for it at the same time, from any
// event loop: a caller arriving while a run of the same generation is queued or under way
// waits for that run's result instead of starting another, so that any number of concurrent
// callers cost one run and one result in memory.
//
// The generation says which runs may be shared: the owner moves it on whenever what the
// operation reads has changed (a change to the sets was applied), so a caller never gets a
// result that was read before a change it may already have seen acknowledged.
//
// A run is stopped (cancelled) once every caller waiting for it has gone; an exception it
// throws reaches every caller waiting for it.
template <class T>
class SharedRun {
 public:
  using Operation = std::function<asio::awaitable<T>()>;

  explicit SharedRun(Operation operation) : state_(std::make_shared<State>(std::move(operation))) {}

  // The run's result; null when the caller was cancelled before it came.
  asio::awaitable<std::shared_ptr<const T>> Join(std::uint64_t generation) const {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto executor = co_await asio::this_coro::executor;
    Wakeup turn(executor);
    std::shared_ptr<Run> run;
    bool start = false;
    {
      std::lock_guard lock(state_->mu);
      run = state_->current;
      if (!run || run->generation != generation) {
        run = std::make_shared<Run>(generation, executor);
        state_->current = run;
        start = true;
      }
      run->waiters.push_back(turn.Waker());
    }
    if (start) {
      // The spawned coroutine's cancellation state lives in run->stop, and Asio still uses it
      // after execute returns when the run never suspended (an operation that fails at once),
      // by which time the caller may have taken the result and let go of the run.
      asio::co_spawn(executor, execute(state_, run),
                     asio::bind_cancellation_slot(run->stop.slot(), [run](std::exception_ptr) {}));
    }

    if (!co_await turn.Wait()) {
      std::lock_guard lock(state_->mu);
      auto it = std::find(run->waiters.begin(), run->waiters.end(), turn.Waker());
      if (it != run->waiters.end()) {
        run->waiters.erase(it);
        if (run->waiters.empty()) {
          // Nobody wants this run any more; a later caller starts afresh.
          if (state_->current == run) state_->current.reset();
          asio::post(run->executor, [run] { run->stop.emit(asio::cancellation_type::terminal); });
        }
        co_return nullptr;
      }
      // Finished just as the caller gave up: the result is there anyway.
    }
    std::lock_guard lock(state_->mu);
    if (run->failure) std::rethrow_exception(run->failure);
    co_return run->result;
  }

 private:
  struct Run {
    Run(std::uint64_t gen, asio::any_io_executor ex) : generation(gen), executor(std::move(ex)) {}
    std::uint64_t generation;
    asio::any_io_executor executor;  // where the run goes on, and where it is stopped
    asio::cancellation_signal stop;  // emitted on executor only
    std::vector<Wakeup::Handle> waiters;
    std::shared_ptr<const T> result;  // set once, under the state's lock
    std::exception_ptr failure;
  };
  struct State {
    explicit State(Operation op) : operation(std::move(op)) {}
    std::mutex mu;
    std::shared_ptr<Run> current;
    Operation operation;
  };

  static asio::awaitable<void> execute(std::shared_ptr<State> state, std::shared_ptr<Run> run) {
    std::shared_ptr<const T> result;
    std::exception_ptr failure;
    try {
      result = std::make_shared<const T>(co_await state->operation());
    } catch (...) {
      failure = std::current_exception();
    }
    std::vector<Wakeup::Handle> waiters;
    {
      std::lock_guard lock(state->mu);
      run->result = std::move(result);
      run->failure = failure;
      waiters.swap(run->waiters);
      if (state->current == run) state->current.reset();
    }
    for (auto& waiter : waiters) waiter.Wake();
  }

  std::shared_ptr<State> state_;
};

}  // namespace vyn::async
