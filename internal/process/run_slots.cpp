/*
 * Wraps a command factory so that the commands it makes draw on one shared set of slots: each
 * takes a slot before running its inner command.
 */
#include "process/run_slots.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "async/async_slots.hpp"

namespace vyn::process {

namespace {

class BoundedCommand final : public Command {
 public:
  BoundedCommand(std::unique_ptr<Command> inner, std::shared_ptr<async::AsyncSlots> slots)
      : inner_(std::move(inner)), slots_(std::move(slots)) {}

  void SetInputSource(std::unique_ptr<InputSource> input) override {
    inner_->SetInputSource(std::move(input));
  }

  asio::awaitable<CommandResult> Run() override {
    // Without this, Asio would throw at a co_await once cancelled, and the Cancelled result below
    // would not be returned. The setting belongs to the whole coroutine thread, so it also holds
    // during the inner run.
    co_await asio::this_coro::throw_if_cancelled(false);
    if (!co_await slots_->Acquire()) {
      co_return CommandResult{
          "", Error("cancelled while waiting for its turn to run", ErrorKind::Cancelled)};
    }
    // Built only after a successful Acquire, and lives until the inner run returns or throws.
    async::SlotHold held(*slots_);
    co_return co_await inner_->Run();
  }

 private:
  std::unique_ptr<Command> inner_;
  std::shared_ptr<async::AsyncSlots> slots_;
};

}  // namespace

CommandFactory Bounded(CommandFactory inner, std::size_t slots) {
  // Zero slots counts as one.
  auto shared = std::make_shared<async::AsyncSlots>(std::max<std::size_t>(slots, 1));
  return
      [inner = std::move(inner), shared](const std::string& name, std::vector<std::string> args) {
        return std::unique_ptr<Command>(
            std::make_unique<BoundedCommand>(inner(name, std::move(args)), shared));
      };
}

}  // namespace vyn::process
