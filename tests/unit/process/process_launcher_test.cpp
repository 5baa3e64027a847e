/*
 * Starts real programs through ProcessLauncher and checks their merged output, the text of their
 * error and what they leave behind. A launcher holds an environment and a time limit; calling it
 * with a program and arguments makes a Command, which may be given input and is then run as a
 * coroutine, mostly through Await. The fixture wraps each test in a check for leftover children
 * and descriptors, so the tests that cut a run short need no cleanup checks of their own.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "process/command.hpp"
#include "unit/await.hpp"

namespace vyn::process {
namespace {

using namespace std::chrono_literals;
using testing::Await;

// Far above what any run here needs: a hang fails the test by its own timeout instead.
constexpr std::chrono::minutes kNoHurry{10};

// Passes on PATH alone. An unset PATH becomes an empty one, since a null pointer must not be made
// into a string.
std::vector<std::string> hostPath() {
  return {std::string("PATH=") + (::getenv("PATH") ? ::getenv("PATH") : "")};
}

// Without input SetInput is not called at all, which differs from giving an empty string: the
// program then reads the null device. The command is a local that stays alive until Await has
// returned the result.
CommandResult runShell(const std::string& script, std::chrono::milliseconds limit = 10s,
                       std::optional<std::string> input = std::nullopt) {
  std::unique_ptr<Command> command = ProcessLauncher(hostPath(), limit)("/bin/sh", {"-c", script});
  if (input) command->SetInput(std::move(*input));
  return Await(command->Run());
}

// The count includes the two dot entries and the descriptor that opendir itself holds. They are
// the same in each call, so only differences between two counts mean anything.
int openFds() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (::readdir(dir) != nullptr) ++count;
  ::closedir(dir);
  return count;
}

// Fails when a child of this process is left over, running or as a zombie.
void expectNoChildren() {
  // Cleared so that an ECHILD left by an earlier call cannot pass for this one. With a child still
  // running waitpid returns 0, and with a zombie its pid; only with no child at all does it return
  // -1 and set ECHILD.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// Counts descriptors before and after each test. A test must therefore close what it opens itself,
// and destroy any loop or pool, before its body ends.
class ProcessLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override { fdsBefore_ = openFds(); }
  void TearDown() override {
    expectNoChildren();
    EXPECT_EQ(openFds(), fdsBefore_) << "descriptors leaked";
  }

 private:
  int fdsBefore_ = 0;
};

TEST_F(ProcessLauncherTest, OutcomesAndTheirTexts) {
  struct Row {
    std::string script;
    std::string output;
    std::string error;  // empty: success
  };
  // Both output streams end up in one string in the order they were written, hence abcd. Output
  // from before a failure is kept beside the error.
  const std::vector<Row> rows = {
      {"printf a; printf b >&2; printf c; printf d >&2", "abcd", ""},
      {"echo out; echo err >&2; exit 3", "out\nerr\n", "exit status 3"},
      {"exit 255", "", "exit status 255"},
      {"printf partial; kill -TERM $$", "partial", "signal: terminated"},
      {"kill -KILL $$", "", "signal: killed"},
      {"ulimit -c 0; kill -SEGV $$", "", "signal: segmentation fault"},
      {"cat", "", ""},  // standard input is the null device
      // Only the three standard descriptors reach the program.
      {"ls /proc/$$/fd", "0\n1\n2\n", ""},
  };
  // Inherited by default; the program must not get it all the same.
  int stray = ::open("/dev/null", O_RDONLY);
  // Without this descriptor the last row would pass without proving anything.
  ASSERT_GE(stray, 0);
  for (const Row& row : rows) {
    CommandResult got = runShell(row.script);
    EXPECT_EQ(got.output, row.output) << row.script;
    if (row.error.empty()) {
      // The streamed part is evaluated only when the check fails, that is, when there is an error
      // to dereference.
      EXPECT_FALSE(got.error) << row.script << ": " << got.error->Message();
    } else {
      ASSERT_TRUE(got.error) << row.script;
      EXPECT_EQ(got.error->Message(), row.error) << row.script;
    }
  }
  ::close(stray);
}

TEST_F(ProcessLauncherTest, ArgumentsReachTheProgramUnchanged) {
  // The shell takes the first argument after the script, sh, as $0, and the loop walks the other
  // four. The empty one must still print as [], and the last two must arrive as plain text, not be
  // run.
  std::unique_ptr<Command> command = ProcessLauncher(hostPath(), kNoHurry)(
      "/bin/sh", {"-c", "for a; do echo \"[$a]\"; done", "sh", "{ a, b }", "", "x; echo injected",
                  "$(echo no)"});
  CommandResult got = Await(command->Run());
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.output, "[{ a, b }]\n[]\n[x; echo injected]\n[$(echo no)]\n");
}

// The agent's own settings, its key above all, must not reach the programs it runs (and so
// /proc/<pid>/environ of every nft).
TEST_F(ProcessLauncherTest, ChildSeesOnlyTheGivenEnvironment) {
  ::setenv("VYN_TEST_SECRET", "s3cret", 1);
  std::unique_ptr<Command> command =
      ProcessLauncher({"PATH=/usr/bin:/bin", "LANG=C.UTF-8"}, kNoHurry)("/usr/bin/env", {});
  CommandResult got = Await(command->Run());
  ::unsetenv("VYN_TEST_SECRET");
  EXPECT_FALSE(got.error);
  // An exact match also pins the order of the entries, not just the absence of others.
  EXPECT_EQ(got.output, "PATH=/usr/bin:/bin\nLANG=C.UTF-8\n");
}

TEST_F(ProcessLauncherTest, StandardInput) {
  // 8 MiB is far more than a pipe holds, so the input cannot be handed over in a single write
  // before the program starts reading.
  std::string big(8 << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 97) big[i] = '\n';
  EXPECT_EQ(runShell("cat", 10s, "hello\nworld").output, "hello\nworld");
  EXPECT_EQ(runShell("wc -c", 10s, big).output, std::to_string(big.size()) + "\n");
  // While the program writes a lot before reading: neither side may wait for the other.
  CommandResult echoed = runShell("head -c 1000000 /dev/zero | tr '\\0' y; cat", 10s, big);
  EXPECT_FALSE(echoed.error);
  EXPECT_EQ(echoed.output.size(), 1000000 + big.size());
  // A program that leaves its input unread ends the writing, not the agent.
  CommandResult ignored = runShell("exit 4", 10s, big);
  ASSERT_TRUE(ignored.error);
  EXPECT_EQ(ignored.error->Message(), "exit status 4");
}

TEST_F(ProcessLauncherTest, TimeLimitKillsAndReaps) {
  auto start = std::chrono::steady_clock::now();
  // With exec the shell turns into sleep, so there is one process to kill and no grandchild left
  // holding the output pipe open.
  CommandResult got = runShell("echo started; exec sleep 30", 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(got.output, "started\n");
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->Message(), "signal: killed");
}

TEST_F(ProcessLauncherTest, CancelledRunKillsAndReaps) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::unique_ptr<Command> command =
      ProcessLauncher(hostPath(), kNoHurry)("/bin/sh", {"-c", "exec sleep 30"});
  auto start = std::chrono::steady_clock::now();
  // The closure is a temporary whose captures the coroutine uses; it lives until the end of this
  // statement, by which time Await has finished.
  Await([&]() -> asio::awaitable<int> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
    // The first side to finish cancels the other, and the operator still waits for both. The timer
    // wins after 200 ms, so the run has to end its program before this line completes.
    co_await (command->Run() || timer.async_wait(asio::use_awaitable));
    co_return 0;
  }());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(ProcessLauncherTest, AbandonedRunKillsAndReaps) {
  std::unique_ptr<Command> command =
      ProcessLauncher(hostPath(), kNoHurry)("/bin/sh", {"-c", "exec sleep 30"});
  {
    // Declared after the command and in an inner scope, so the suspended coroutine is destroyed
    // while the command it uses still exists. No handler runs after run_for returns, which leaves
    // the killing and reaping to destruction; the fixture then looks for the child.
    asio::io_context io;
    asio::co_spawn(io, command->Run(), asio::detached);
    io.run_for(200ms);
  }  // the io_context goes with the suspended run
}

TEST_F(ProcessLauncherTest, ConcurrentRunsOnAThreadPool) {
  asio::thread_pool pool(4);
  // Sized up front: each coroutine writes only its own element, so the pool's threads need no
  // lock.
  std::vector<std::string> outputs(32);
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    asio::co_spawn(
        pool,
        [&, i]() -> asio::awaitable<void> {
          // The index is passed as $0 and printed first on standard output and last on standard
          // error, around the echoed input. Run 27 yields 27-, then 100000 times b, then 27, so
          // output mixed between runs would show.
          std::unique_ptr<Command> command = ProcessLauncher(hostPath(), kNoHurry)(
              "/bin/sh", {"-c", "printf %s- \"$0\"; cat; printf %s \"$0\" >&2", std::to_string(i)});
          command->SetInput(std::string(100000, 'a' + i % 26));
          CommandResult result = co_await command->Run();
          outputs[i] = result.error ? result.error->Message() : result.output;
        },
        asio::detached);
  }
  pool.join();
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    EXPECT_EQ(outputs[i],
              std::to_string(i) + "-" + std::string(100000, 'a' + i % 26) + std::to_string(i));
  }
}

TEST_F(ProcessLauncherTest, ProgramsAreFoundOnPathWhenTheCommandIsMade) {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vyn-launcher-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream script(dir / "nft");
    script << "#!/bin/sh\necho \"fake nft $*\"\n";
  }
  std::filesystem::permissions(dir / "nft", std::filesystem::perms::owner_all);
  std::filesystem::create_directories(dir / "sub" / "nft");  // a directory is no program

  // The first PATH entry holds a directory called nft, which must be passed over in favour of the
  // script in the second.
  std::unique_ptr<Command> found = ProcessLauncher(
      {"PATH=" + (dir / "sub").string() + ":" + dir.string()}, kNoHurry)("nft", {"-j", "list"});
  // Making a command for an unknown program does not fail; the error comes as the result of Run.
  std::unique_ptr<Command> missing =
      ProcessLauncher({"PATH=/nonexistent"}, kNoHurry)("nft", {"-j", "list"});
  std::filesystem::remove_all(dir);

  // The lookup happened when each command was made; the file is gone now.
  CommandResult ran = Await(found->Run());
  ASSERT_TRUE(ran.error);
  EXPECT_EQ(ran.error->Message(),
            "fork/exec " + (dir / "nft").string() + ": no such file or directory");

  CommandResult notFound = Await(missing->Run());
  EXPECT_EQ(notFound.output, "");
  ASSERT_TRUE(notFound.error);
  EXPECT_EQ(notFound.error->Message(), "exec: \"nft\": executable file not found in $PATH");
}

TEST_F(ProcessLauncherTest, FoundProgramRuns) {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vyn-launcher-run-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // The inner scope closes the file before it is run: Linux refuses to execute a file that is
    // still open for writing.
    std::ofstream script(dir / "nft");
    script << "#!/bin/sh\necho \"$0 $*\"\n";
  }
  std::filesystem::permissions(dir / "nft", std::filesystem::perms::owner_all);
  // A missing directory and an empty entry come first, and neither may end the search. The script
  // prints $0, which shows the full path it was started by.
  std::unique_ptr<Command> command =
      ProcessLauncher({"PATH=/nonexistent::" + dir.string()}, kNoHurry)("nft", {"-j", "list"});
  CommandResult got = Await(command->Run());
  std::filesystem::remove_all(dir);
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.output, (dir / "nft").string() + " -j list\n");
}

}  // namespace
}  // namespace vyn::process
