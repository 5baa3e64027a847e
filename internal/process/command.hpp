#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "process/input_source.hpp"

namespace vyn::process {

namespace asio = boost::asio;

// How a run ended, for counting: a failed run's error says the same in words.
enum class RunOutcome { Ok, Failed, Killed, NotFound };

struct CommandResult {
  // Standard output and standard error as one buffer, in the order the program wrote them. On
  // failure it holds what was written up to the failure.
  std::string output;
  // Absent when the program started and exited with status 0.
  Status error;
  // Set by the launcher when error is; Failed stands for any other failure.
  RunOutcome outcome = RunOutcome::Ok;
};

// One run of an external program, prepared but not started.
class Command {
 public:
  virtual ~Command() = default;
  // What the program reads on its standard input; without it the program reads the null
  // device.
  virtual void SetInputSource(std::unique_ptr<InputSource> input) = 0;
  void SetInput(std::string input) { SetInputSource(TextInput(std::move(input))); }
  // Runs the program once and waits for it without blocking the caller's executor.
  virtual asio::awaitable<CommandResult> Run() = 0;
};

using CommandFactory =
    std::function<std::unique_ptr<Command>(const std::string& name, std::vector<std::string> args)>;

// A factory of commands that run programs directly, with no shell, in exactly the given
// environment ("NAME=value" entries). A bare name is looked up in that environment's PATH when
// the command is made. A run that outlasts timeLimit is killed and reports "signal: killed".
// A run whose caller is cancelled kills the program and reports an error of kind Cancelled.
// The program is killed too when the thread that started it ends (the agent exits or dies).
CommandFactory ProcessLauncher(std::vector<std::string> environment,
                               std::chrono::milliseconds timeLimit);

}  // namespace vyn::process
