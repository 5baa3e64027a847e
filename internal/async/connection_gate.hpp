#pragma once

#include <cstddef>
#include <limits>
#include <mutex>
#include <vector>

#include "async/wakeup.hpp"

namespace vyn::async {

// A bound on the connections of every listener of the process taken together: each holds a
// descriptor, and those must not run out for the work that matters more (nft runs, the
// listeners themselves). A listener takes a place before it accepts; one that finds none stops
// accepting, leaving new clients in the kernel's backlog, until a place is given back.
class ConnectionGate {
 public:
  explicit ConnectionGate(std::size_t cap = std::numeric_limits<std::size_t>::max()) : cap_(cap) {}
  ConnectionGate(const ConnectionGate&) = delete;
  ConnectionGate& operator=(const ConnectionGate&) = delete;

  // Takes a place if one is free.
  bool TryEnter();
  // The same; when every place is taken, watcher is woken once one is given back. A woken
  // watcher must try again: another listener may have taken the place first.
  bool TryEnter(const Wakeup::Handle& watcher);
  // Stops watching for watcher (a listener that gave up waiting).
  void Forget(const Wakeup::Handle& watcher);
  // Gives a place back, from any thread.
  void Leave();

  std::size_t Cap() const { return cap_; }

 private:
  const std::size_t cap_;
  std::mutex mu_;
  std::size_t taken_ = 0;
  std::vector<Wakeup::Handle> watchers_;
};

}  // namespace vyn::async
