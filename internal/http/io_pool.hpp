#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "async/connection_gate.hpp"
#include "base/error.hpp"

namespace vyn::http {

namespace asio = boost::asio;

// Event loops, each run by exactly one thread. A connection lives on one of them for its
// whole life, so its steps never hop between threads and need neither a strand nor a wake-up
// of another core; a handler that waits (for nft, say) still frees its loop for the others.
// The listeners serving on one pool share its connection gate, as they share the process's
// descriptors.
class IoPool {
 public:
  // threads == 0: one per core, at least two. maxConnections bounds the connections of every
  // listener on the pool together.
  explicit IoPool(unsigned threads = 0,
                  std::size_t maxConnections = std::numeric_limits<std::size_t>::max());
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // Starts the threads (once); before that, work only queues up.
  void Start();
  // Stops every loop and joins the threads; pending work is dropped.
  void Stop();

  // The loop for the listener and other process-wide waits.
  asio::io_context& Main() { return *loops_.front(); }
  // The index of the loop for a new connection, in turn.
  std::size_t Next();
  asio::io_context& At(std::size_t i) { return *loops_[i]; }
  std::size_t Size() const { return loops_.size(); }
  async::ConnectionGate& Gate() { return gate_; }

 private:
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
  async::ConnectionGate gate_;
};

// The number of loops a pool made with this threads setting runs.
unsigned LoopCount(unsigned threads);

// The environment variable that sets the number of event-loop threads.
// The most event loops a server runs.
inline constexpr unsigned kMaxThreads = 256;

}  // namespace vyn::http
