/*
 * Creates the event loops and their work guards up front, so work can be queued before any thread
 * runs them; new connections are then spread over the loops by a shared counter.
 */
#include "http/io_pool.hpp"

#include <algorithm>

#include "base/setting.hpp"

namespace vyn::http {

unsigned LoopCount(unsigned threads) {
  // hardware_concurrency may return 0 when the count is unknown, which still gives 2 here.
  return threads ? threads : std::max(2u, std::thread::hardware_concurrency());
}

IoPool::IoPool(unsigned threads, std::size_t maxConnections) : gate_(maxConnections) {
  unsigned n = LoopCount(threads);
  for (unsigned i = 0; i < n; ++i) {
    // The hint tells Asio that one thread runs the loop, which spares it cross-thread wake-ups.
    loops_.push_back(std::make_unique<asio::io_context>(1));
    // Without a guard, run() would return as soon as its loop had no work.
    guards_.emplace_back(loops_.back()->get_executor());
  }
}

IoPool::~IoPool() { Stop(); }

void IoPool::Start() {
  if (!threads_.empty()) return;
  for (auto& loop : loops_) {
    threads_.emplace_back([l = loop.get()] { l->run(); });
  }
}

void IoPool::Stop() {
  // All loops are told to stop before the first join, so no join waits on a loop still running
  // freely.
  for (auto& loop : loops_) loop->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

std::size_t IoPool::Next() { return next_.fetch_add(1, std::memory_order_relaxed) % loops_.size(); }

}  // namespace vyn::http
