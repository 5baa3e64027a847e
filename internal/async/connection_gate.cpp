#include "async/connection_gate.hpp"

#include <algorithm>

namespace vyn::async {

bool ConnectionGate::TryEnter() {
  std::lock_guard lock(mu_);
  if (taken_ >= cap_) return false;
  ++taken_;
  return true;
}

bool ConnectionGate::TryEnter(const Wakeup::Handle& watcher) {
  std::lock_guard lock(mu_);
  if (taken_ < cap_) {
    ++taken_;
    return true;
  }
  if (std::find(watchers_.begin(), watchers_.end(), watcher) == watchers_.end()) {
    watchers_.push_back(watcher);
  }
  return false;
}

void ConnectionGate::Forget(const Wakeup::Handle& watcher) {
  std::lock_guard lock(mu_);
  std::erase(watchers_, watcher);
}

void ConnectionGate::Leave() {
  std::vector<Wakeup::Handle> woken;
  {
    std::lock_guard lock(mu_);
    if (taken_ > 0) --taken_;
    // Every watcher, not one: one that has given up meanwhile would swallow the wake-up, and
    // there are only as many as listeners.
    woken.swap(watchers_);
  }
  for (const auto& w : woken) w.Wake();
}

}  // namespace vyn::async
