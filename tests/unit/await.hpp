/*
 * Lets a plain test call a coroutine: Await spawns it, runs the loop on the calling thread until
 * no work is left, then returns the value or rethrows the exception.
 */
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace vyn::testing {

// Runs one coroutine to completion on a private io_context.
template <class T>
T Await(boost::asio::awaitable<T> work) {
  boost::asio::io_context io;
  // Stays empty when the work throws, so the failure must be checked before the dereference.
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(work)); },
      [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace vyn::testing
