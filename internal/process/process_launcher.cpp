#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string_view>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "process/command.hpp"

namespace vyn::process {

namespace {

using boost::system::error_code;
using Descriptor = asio::posix::stream_descriptor;

std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// strerror and strsignal may share a static buffer between threads; these two do not.
std::string errnoText(int err) {
  const char* text = strerrordesc_np(err);
  return text ? lowerFirst(text) : "errno " + std::to_string(err);
}

std::string signalText(int sig) {
  const char* text = sigdescr_np(sig);
  return text ? lowerFirst(text) : "signal " + std::to_string(sig);
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

// Pipe ends must not land on 0, 1 or 2 (possible when the agent runs with them closed): the
// child's dup2 onto those numbers would overwrite one pipe end with another.
int aboveStdio(Fd& fd) {
  if (fd.get() > 2) return 0;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return errno;
  fd = Fd(moved);
  return 0;
}

int makePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  readEnd = Fd(fds[0]);
  writeEnd = Fd(fds[1]);
  if (int err = aboveStdio(readEnd)) return err;
  return aboveStdio(writeEnd);
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string_view searchPathOf(const std::vector<std::string>& environment) {
  for (const std::string& entry : environment) {
    if (std::string_view(entry).starts_with("PATH=")) return std::string_view(entry).substr(5);
  }
  return {};
}

// The program for a name: a name with a slash is taken as a path, a bare name is searched on
// PATH, an empty entry of which stands for the working directory.
std::optional<std::string> lookPath(const std::string& name, std::string_view searchPath) {
  if (name.find('/') != std::string::npos) return name;
  if (searchPath.empty() || name.empty()) return std::nullopt;
  std::string_view rest = searchPath;
  while (true) {
    std::size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    std::string candidate = dir.empty() ? "./" + name : std::string(dir) + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// write(2) to a pipe whose reader has gone raises SIGPIPE, whose default action ends the agent.
// The signal is held back for this thread only and discarded, so the process-wide disposition,
// which belongs to the program and not to this library, stays as it is.
ssize_t writeWithoutSigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
  sigset_t pending;
  sigpending(&pending);
  bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;

  ssize_t written = ::write(fd, data, size);
  int err = errno;
  if (written < 0 && err == EPIPE && !alreadyPending) {
    timespec noWait{};
    sigtimedwait(&pipeOnly, nullptr, &noWait);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = err;
  return written;
}

Status exitError(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      if (info.si_status == 0) return std::nullopt;
      return Error("exit status " + std::to_string(info.si_status));
    case CLD_KILLED:
      return Error("signal: " + signalText(info.si_status));
    case CLD_DUMPED:
      return Error("signal: " + signalText(info.si_status) + " (core dumped)");
    default:
      return Error("unexpected child state " + std::to_string(info.si_code));
  }
}

// Kills and reaps the child unless the run reaped it, so that a run abandoned half way (its
// coroutine destroyed, an exception) leaves neither a running nft nor a zombie behind. The
// blocking wait is short: nothing outlives SIGKILL for long.
struct ChildGuard {
  pid_t pid = -1;
  bool reaped = false;
  explicit ChildGuard(pid_t child) : pid(child) {}
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  ~ChildGuard() {
    if (pid <= 0 || reaped) return;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
};

struct Spawned {
  pid_t pid = -1;
  Fd output;  // read end of the one pipe behind the child's stdout and stderr
  Fd input;   // write end of the child's stdin pipe, when there is input
};

// What the child does between clone and exec, prepared in full beforehand: the child shares the
// agent's memory and may allocate nothing, take no lock and touch nothing but this.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int input;   // becomes standard input; -1 for the null device
  int output;  // becomes standard output and standard error
  pid_t parent;
  int failure;  // errno of the step that failed, written by the child before it exits
};

// Only raw system calls here: the child runs on a borrowed stack inside the agent's address
// space, where a sanitizer's bookkeeping or libc's locks would be shared with the agent.
__attribute__((no_sanitize("address", "undefined", "thread"))) int childMain(void* arg) {
  auto* plan = static_cast<ChildPlan*>(arg);
  // nft must not outlive the agent: an orphan could apply a change nobody waits for. The
  // check after it catches an agent that died before the request was in place.
  if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 ||
      ::syscall(SYS_getppid) != plan->parent) {
    plan->failure = ESRCH;
    ::syscall(SYS_exit, 127);
  }

  // Signals the agent ignores or handles (SIGPIPE, say) are nft's to take at their defaults.
  struct {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
  } defaults{SIG_DFL, 0, nullptr, 0};
  for (int sig = 1; sig <= 64; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, &defaults, nullptr, 8);
  }

  long input = plan->input;
  if (input < 0) input = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY | O_CLOEXEC);
  if (input < 0 || ::syscall(SYS_dup3, input, 0, 0) < 0 ||
      ::syscall(SYS_dup3, plan->output, 1, 0) < 0 || ::syscall(SYS_dup3, plan->output, 2, 0) < 0) {
    plan->failure = errno;
    ::syscall(SYS_exit, 127);
  }
  // Descriptors of other requests' runs and of the server must not reach the child, whatever
  // their close-on-exec flag says.
  if (::syscall(SYS_close_range, 3, ~0U, 0) != 0) {
    for (long fd = 3; fd < 65536; ++fd) ::syscall(SYS_close, fd);
  }
  unsigned long none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, 8);
  ::syscall(SYS_execve, plan->path, plan->argv, plan->envp);
  plan->failure = errno;
  ::syscall(SYS_exit, 127);
  return 127;
}

using CloneFunction = int (*)(int (*)(void*), void*, int, void*, ...);

// ThreadSanitizer takes every clone for a fork and resets its bookkeeping in the child, which
// here shares the agent's memory and so corrupts the parent's; libc's own clone is called past
// it. Other builds call clone directly.
CloneFunction cloneFunction() {
#if defined(__SANITIZE_THREAD__)
  static const CloneFunction libcClone = [] {
    void* libc = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    return libc ? reinterpret_cast<CloneFunction>(::dlsym(libc, "clone")) : &::clone;
  }();
  return libcClone;
#else
  return &::clone;
#endif
}

// On failure, err is the errno of the step that failed.
Result<Spawned> spawn(const std::string& path, const std::string& name,
                      const std::vector<std::string>& args, bool withInput,
                      const std::vector<std::string>& environment, int& err) {
  auto failure = [&](int e) {
    err = e;
    return Error("fork/exec " + path + ": " + errnoText(e));
  };

  Spawned spawned;
  Fd outputWrite, inputRead;
  if (int e = makePipe(spawned.output, outputWrite)) return failure(e);
  // A listing runs to megabytes; with the default 64 KiB pipe nft would stop and wait for the
  // agent dozens of times. A refused size (over the system's limit) only costs that waiting.
  ::fcntl(outputWrite.get(), F_SETPIPE_SZ, 1 << 20);
  if (withInput) {
    if (int e = makePipe(inputRead, spawned.input)) return failure(e);
  }

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  ChildPlan plan{path.c_str(),
                 argv.data(),
                 envp.data(),
                 withInput ? inputRead.get() : -1,
                 outputWrite.get(),
                 ::getpid(),
                 0};
  // The child runs on this stack until it calls exec (CLONE_VFORK holds this thread until then),
  // so nothing of the agent's is copied. No signal handler of the agent may run in the child
  // meanwhile: every signal is held for the moment.
  alignas(64) std::array<char, 64 * 1024> childStack;
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = cloneFunction()(childMain, childStack.data() + childStack.size(),
                              CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  int cloneErr = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return failure(cloneErr);
  if (plan.failure != 0) {
    // The child has exited already (exec never happened); it only needs reaping.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return failure(plan.failure);
  }
  spawned.pid = pid;
  return spawned;
}

asio::awaitable<void> readAll(Descriptor& output, std::string& buffer, error_code& failure) {
  constexpr std::size_t chunk = 256 * 1024;
  while (true) {
    std::size_t used = buffer.size();
    buffer.resize(used + chunk);
    error_code ec;
    std::size_t n = co_await output.async_read_some(asio::buffer(buffer.data() + used, chunk),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    buffer.resize(used + n);
    if (ec) {
      if (ec != asio::error::eof && ec != asio::error::operation_aborted) failure = ec;
      co_return;
    }
  }
}

// Writes all of input, a piece at a time, then closes the pipe so that the program sees the
// end of its input. A program that exits without reading everything breaks the pipe; its exit
// status says why.
asio::awaitable<void> writeAll(Descriptor& pipe, InputSource* input, error_code& failure) {
  std::string_view piece = input ? input->Next() : std::string_view();
  while (pipe.is_open() && !piece.empty()) {
    error_code ec;
    co_await pipe.async_wait(Descriptor::wait_write, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    std::size_t size = std::min<std::size_t>(piece.size(), 1 << 20);
    ssize_t n = writeWithoutSigpipe(pipe.native_handle(), piece.data(), size);
    if (n >= 0) {
      piece.remove_prefix(static_cast<std::size_t>(n));
      if (piece.empty()) piece = input->Next();
    } else if (errno != EAGAIN && errno != EINTR) {
      if (errno != EPIPE) failure = error_code(errno, boost::system::system_category());
      break;
    }
  }
  error_code ignored;
  pipe.close(ignored);
}

asio::awaitable<void> waitExit(Descriptor& pidfd, bool& exited) {
  error_code ec;
  co_await pidfd.async_wait(Descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) exited = true;
}

class ProcessCommand final : public Command {
 public:
  ProcessCommand(std::string name, std::vector<std::string> args,
                 std::shared_ptr<const std::vector<std::string>> environment,
                 std::chrono::milliseconds limit)
      : name_(std::move(name)),
        path_(lookPath(name_, searchPathOf(*environment))),
        args_(std::move(args)),
        environment_(std::move(environment)),
        limit_(limit) {}

  void SetInputSource(std::unique_ptr<InputSource> input) override { input_ = std::move(input); }

  asio::awaitable<CommandResult> Run() override {
    if (!path_) {
      co_return CommandResult{"",
                              Error("exec: \"" + name_ + "\": executable file not found in $PATH"),
                              RunOutcome::NotFound};
    }
    int spawnErrno = 0;
    Result<Spawned> spawned =
        spawn(*path_, name_, args_, input_ != nullptr, *environment_, spawnErrno);
    if (!spawned) {
      co_return CommandResult{"", spawned.error(),
                              spawnErrno == ENOENT ? RunOutcome::NotFound : RunOutcome::Failed};
    }

    ChildGuard guard{spawned->pid};
    Fd pidfdOwner(static_cast<int>(::syscall(SYS_pidfd_open, spawned->pid, 0)));
    if (pidfdOwner.get() < 0) {
      co_return CommandResult{"", Error("pidfd_open: " + errnoText(errno)), RunOutcome::Failed};
    }

    auto executor = co_await asio::this_coro::executor;
    Descriptor output(executor, spawned->output.release());
    Descriptor input(executor);
    if (input_) {
      ::fcntl(spawned->input.get(), F_SETFL, O_NONBLOCK);
      input.assign(spawned->input.release());
    }
    Descriptor pidfd(executor, pidfdOwner.release());
    asio::steady_timer deadline(executor, limit_);

    // Cancellation of the caller is answered below by killing the child, not by an exception
    // that would skip the reaping.
    co_await asio::this_coro::throw_if_cancelled(false);

    std::string buffer;
    error_code readFailure, writeFailure;
    bool exited = false;
    {
      using namespace asio::experimental::awaitable_operators;
      co_await ((readAll(output, buffer, readFailure) &&
                 writeAll(input, input_.get(), writeFailure) && waitExit(pidfd, exited)) ||
                deadline.async_wait(asio::use_awaitable));
    }
    input_.reset();

    // Cancelled: the caller has gone and nobody wants the result (a deadline stops nothing here).
    bool cancelled =
        (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
    if (!exited) {
      // Out of time, or the caller gave up: the child goes, and is still reaped before return.
      ::kill(spawned->pid, SIGKILL);
      co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
      error_code ignored;
      co_await pidfd.async_wait(Descriptor::wait_read,
                                asio::redirect_error(asio::use_awaitable, ignored));
    }
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(spawned->pid), &info, WEXITED) != 0 &&
           errno == EINTR) {
    }
    guard.reaped = true;
    // The caller's later waits are cancellable again.
    co_await asio::this_coro::reset_cancellation_state();

    Status error = exitError(info);
    if (!exited && cancelled) {
      error =
          Error("cancelled: " + error.value_or(Error("exited")).Message(), ErrorKind::Cancelled);
    }
    if (!error && readFailure) error = Error("read output: " + readFailure.message());
    if (!error && writeFailure) error = Error("write input: " + writeFailure.message());
    RunOutcome outcome = !error ? RunOutcome::Ok
                         : (cancelled || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED)
                             ? RunOutcome::Killed
                             : RunOutcome::Failed;
    co_return CommandResult{std::move(buffer), std::move(error), outcome};
  }

 private:
  std::string name_;
  std::optional<std::string> path_;
  std::vector<std::string> args_;
  std::shared_ptr<const std::vector<std::string>> environment_;
  std::unique_ptr<InputSource> input_;
  std::chrono::milliseconds limit_;
};

}  // namespace

CommandFactory ProcessLauncher(std::vector<std::string> environment,
                               std::chrono::milliseconds timeLimit) {
  auto shared = std::make_shared<const std::vector<std::string>>(std::move(environment));
  return [shared, timeLimit](const std::string& name, std::vector<std::string> args) {
    return std::make_unique<ProcessCommand>(name, std::move(args), shared, timeLimit);
  };
}

}  // namespace vyn::process
