#include "firewall/run_slots.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>

#include <boost/asio/this_coro.hpp>

#include "common/wakeup.hpp"

namespace vyn::firewall {

namespace {

class Slots {
 public:
  explicit Slots(std::size_t count) : free_(count) {}

  // False when the caller was cancelled before a slot came to it.
  asio::awaitable<bool> Acquire() {
    Wakeup turn(co_await asio::this_coro::executor);
    {
      std::lock_guard lock(mu_);
      if (free_ > 0 && queue_.empty()) {
        --free_;
        co_return true;
      }
      queue_.push_back(turn.Waker());
    }
    if (co_await turn.Wait()) co_return true;
    {
      std::lock_guard lock(mu_);
      auto it = std::find(queue_.begin(), queue_.end(), turn.Waker());
      if (it != queue_.end()) {
        queue_.erase(it);
        co_return false;
      }
    }
    // The slot was handed over just as the caller gave up: it goes to the next in line.
    Release();
    co_return false;
  }

  // Hands the slot to the first in line. A waiter that gives up takes itself out of the line,
  // or passes on a slot that reached it meanwhile, so none is lost.
  void Release() {
    std::optional<Wakeup::Handle> next;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) {
        ++free_;
        return;
      }
      next = queue_.front();
      queue_.pop_front();
    }
    next->Wake();
  }

 private:
  std::mutex mu_;
  std::size_t free_;
  std::deque<Wakeup::Handle> queue_;
};

class BoundedCommand final : public Command {
 public:
  BoundedCommand(std::unique_ptr<Command> inner, std::shared_ptr<Slots> slots)
      : inner_(std::move(inner)), slots_(std::move(slots)) {}

  void SetInput(std::string input) override { inner_->SetInput(std::move(input)); }

  asio::awaitable<CommandResult> Run() override {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (!co_await slots_->Acquire()) {
      co_return CommandResult{
          "", Error("cancelled while waiting for its turn to run", ErrorKind::Cancelled)};
    }
    struct Held {
      Slots& slots;
      ~Held() { slots.Release(); }
    } held{*slots_};
    co_return co_await inner_->Run();
  }

 private:
  std::unique_ptr<Command> inner_;
  std::shared_ptr<Slots> slots_;
};

}  // namespace

CommandFactory Bounded(CommandFactory inner, std::size_t slots) {
  auto shared = std::make_shared<Slots>(std::max<std::size_t>(slots, 1));
  return
      [inner = std::move(inner), shared](const std::string& name, std::vector<std::string> args) {
        return std::unique_ptr<Command>(
            std::make_unique<BoundedCommand>(inner(name, std::move(args)), shared));
      };
}

}  // namespace vyn::firewall
