#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace vyn::async {

// Waits until Set is called (or at once when it has been), or until the waiter is cancelled.
// One waiter, one loop, so no lock: unlike a Wakeup it is set from the waiter's own loop, and
// it can be Reset and waited on again.
class Event {
 public:
  explicit Event(const boost::asio::any_io_executor& ex)
      : timer_(ex, boost::asio::steady_timer::time_point::max()) {}
  void Set() {
    set_ = true;
    timer_.cancel();
  }
  void Reset() { set_ = false; }
  bool IsSet() const { return set_; }
  boost::asio::awaitable<void> Wait();

 private:
  boost::asio::steady_timer timer_;
  bool set_ = false;
};

}  // namespace vyn::async
