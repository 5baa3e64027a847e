/*
 * Stands in for the running of nft: a test queues replies, passes Factory to the code under test,
 * and then reads the recorded calls. The commands, the factory and the FakeNft share one state, so
 * a command still works after the object that made its factory is gone.
 */
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "firewall/service.hpp"

namespace vyn::testing {

// A command factory that records every run and answers with scripted results, in order; once
// the script is used up, runs succeed without output.
class FakeNft {
 public:
  struct Call {
    std::string name;
    std::vector<std::string> args;
    // Stays nullopt unless the command is given an input source, which tells no input from empty
    // input.
    std::optional<std::string> input;
  };

  void Reply(std::string output, Status error = std::nullopt,
             process::RunOutcome outcome = process::RunOutcome::Ok) {
    state_->replies.push_back(process::CommandResult{std::move(output), std::move(error), outcome});
  }
  const std::vector<Call>& Calls() const { return state_->calls; }

  process::CommandFactory Factory() const {
    return [state = state_](const std::string& name, std::vector<std::string> args) {
      // The call is recorded when the command is made, whereas a reply is taken when it runs.
      state->calls.push_back(Call{name, std::move(args), std::nullopt});
      return std::unique_ptr<process::Command>(new FakeCommand(state, state->calls.size() - 1));
    };
  }

 private:
  struct State {
    std::vector<Call> calls;
    std::deque<process::CommandResult> replies;
  };

  class FakeCommand : public process::Command {
   public:
    FakeCommand(std::shared_ptr<State> state, std::size_t index)
        : state_(std::move(state)), index_(index) {}
    void SetInputSource(std::unique_ptr<process::InputSource> input) override {
      // The call is found by index because the vector may move its elements as it grows, which
      // would spoil a pointer.
      state_->calls[index_].input = process::ReadAll(*input);
    }
    boost::asio::awaitable<process::CommandResult> Run() override {
      if (state_->replies.empty()) co_return process::CommandResult{};
      process::CommandResult result = std::move(state_->replies.front());
      state_->replies.pop_front();
      co_return result;
    }

   private:
    std::shared_ptr<State> state_;
    std::size_t index_;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vyn::testing
