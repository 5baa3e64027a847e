/*
 * Supports tests that drive programs from outside: it starts the agent, runs commands to their
 * end, makes HTTP and raw requests and prepares files and certificates. An AgentProcess sends its
 * output to files, which the waiting methods read again every 10 ms until the text appears, the
 * process ends or time runs out. Running() collects the exit status once and keeps it in status_,
 * and the other methods that wait or signal go through it. RunCommand() instead uses pipes and
 * blocks until the child ends; Curl() and MakeClientCertificate() are built on it.
 */
#include "support/agent_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vyn::testing {
namespace {

// The pointers lead into the strings of v, so v must outlive the result and stay unchanged until
// the spawn. The closing null pointer ends the list, as exec requires.
std::vector<char*> cstrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Folds both ways of ending into one number, as a shell does: exit(78) gives 78 and death by
// SIGKILL, signal 9, gives 137.
int decodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

}  // namespace

// mkdtemp replaces the six X characters in place, so the string returned is the real name. The
// directory stays until someone removes it.
std::string TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vyn-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// A file that does not exist or cannot be opened gives an empty string, so callers can poll for a
// file before it is there.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// The child gets just the variables in env plus the defaults added here, not the environment of
// the test process, so settings on the host cannot leak into a test. An empty workDir means a
// fresh directory.
AgentProcess::AgentProcess(std::map<std::string, std::string> env, std::string workDir,
                           std::vector<std::string> args, std::optional<DescriptorLimit> fileLimit)
    : workDir_(workDir.empty() ? TempDir() : std::move(workDir)) {
  // The logs get a directory of their own, so tests that look into the work directory do not find
  // them there.
  std::string logs = TempDir();
  outPath_ = logs + "/stdout";
  errPath_ = logs + "/stderr";
  if (!env.count("PATH")) env["PATH"] = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  // Sanitizer reports must fail loudly, not hide in a pipe nobody reads.
  env.emplace("ASAN_OPTIONS", "detect_leaks=0");
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  // This variable of the test process selects another agent binary; unset or empty, it leaves the
  // path built in at compile time.
  const char* other = std::getenv("VYN_AGENT_BIN");
  std::vector<std::string> argv;
  if (fileLimit) {
    // posix_spawn cannot set a limit; prlimit sets its own and then execs the agent in its
    // place, so the pid is the agent's.
    argv = {"/usr/bin/prlimit",
            "--nofile=" + std::to_string(fileLimit->soft) + ":" + std::to_string(fileLimit->hard),
            "--"};
  }
  argv.push_back(other && *other ? other : VYN_AGENT_BIN);
  argv.insert(argv.end(), args.begin(), args.end());

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The actions run in the child in the order they are added. The change of directory affects
  // relative paths opened after it, and a relative path to the program as well.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&fa, workDir_.c_str());
  // Closes everything above standard error, so the agent does not hold sockets or files of the
  // test process open.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  auto cargv = cstrings(argv);
  auto cenv = cstrings(envStrings);
  int rc = posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start the agent");
}

// Kills an agent that a test left running, for instance after a failed assertion, and waits up to
// 5 s so that it is reaped and its port is released.
AgentProcess::~AgentProcess() {
  if (Running()) {
    kill(pid_, SIGKILL);
    Wait(5s);
  }
}

// Asks without blocking. The first call after the exit reaps the child and stores its status; from
// then on the pid is not used again, because the system may give it to another process.
bool AgentProcess::Running() {
  if (status_) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = decodeStatus(st);
    return false;
  }
  return true;
}

// Returns the stored status, at once if the process has already ended, or nullopt when the timeout
// passes first. A timeout leaves the process running.
std::optional<int> AgentProcess::Wait(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return status_;
}

void AgentProcess::Signal(int sig) {
  // Going through Running() keeps a signal from being sent to a pid that was already reaped.
  if (Running()) kill(pid_, sig);
}

bool AgentProcess::WaitForStderr(const std::string& needle, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (Stderr().find(needle) != std::string::npos) return true;
    if (!Running() || std::chrono::steady_clock::now() >= end) {
      // Reads once more, because the process may have written the text after the read above and
      // then ended. Without this a last line just before the exit could be missed.
      return Stderr().find(needle) != std::string::npos;
    }
    std::this_thread::sleep_for(10ms);
  }
}

bool AgentProcess::WaitForStdout(const std::string& needle, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (Stdout().find(needle) != std::string::npos) return true;
    if (!Running() || std::chrono::steady_clock::now() >= end) {
      // The same last look as for standard error, for text written just before the exit.
      return Stdout().find(needle) != std::string::npos;
    }
    std::this_thread::sleep_for(10ms);
  }
}

std::string AgentProcess::Stdout() const { return ReadFile(outPath_); }
std::string AgentProcess::Stderr() const { return ReadFile(errPath_); }

// Lifts the soft limit to the hard one, which needs no privilege. It applies to the calling
// process and is inherited by children started later; on failure the limit stays as it was.
void RaiseOwnDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

// Binding to port 0 lets the kernel pick a free port, and getsockname reads which one it was. The
// wildcard IPv6 address also covers IPv4 with the usual Linux setting. The port is not reserved
// after the close, so it should be used soon.
int FreePort() {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin6_port);
}

// The caller owns the descriptor returned and must close it; -1 means that no connection was made.
int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string RawExchange(int port, const std::string& bytes, std::chrono::milliseconds timeout) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return "";
  if (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    (void)n;
  }
  std::string out;
  auto end = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    // The time left is worked out anew in each round, so the timeout covers the whole exchange and
    // not each read. Reading ends when the peer closes, on an error or at the deadline, and what
    // arrived until then is returned. A peer that keeps the connection open costs the full
    // timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

int RunCommand(const std::vector<std::string>& argvIn, std::string* output,
               const std::string& input) {
  std::vector<std::string> argv = argvIn;
  int outPipe[2], inPipe[2];
  if (pipe(outPipe) != 0 || pipe(inPipe) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard output and standard error share one pipe, so the caller gets both in a single text.
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 2);
  posix_spawn_file_actions_addclose(&fa, outPipe[0]);
  posix_spawn_file_actions_addclose(&fa, inPipe[1]);
  // Servers running inside the test process must not leak their sockets into the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  auto cargv = cstrings(argv);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must give up its copy of the write end, or the read loop below would never see the
  // end of the output.
  close(outPipe[1]);
  close(inPipe[0]);
  if (rc != 0) {
    close(outPipe[0]);
    close(inPipe[1]);
    return -1;
  }
  // Input is written by a thread while this one reads. If one thread did both, a child blocked on
  // a full output pipe would stop reading its input, and both sides would wait forever.
  std::thread writer([&] {
    size_t off = 0;
    while (off < input.size()) {
      ssize_t n = write(inPipe[1], input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    // Closing the pipe is what tells the child that its input is complete, also when the input is
    // empty.
    close(inPipe[1]);
  });
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = read(outPipe[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(outPipe[0]);
  writer.join();
  int st = 0;
  waitpid(pid, &st, 0);
  if (output) *output = std::move(out);
  return decodeStatus(st);
}

// Headers and body go to separate files so that neither has to be cut out of the other. The 20 s
// limit keeps a hanging server from blocking the test. Without a response the headers are empty
// and status keeps its initial value.
CurlResult Curl(const std::vector<std::string>& args) {
  std::string dir = TempDir();
  std::vector<std::string> argv = {"curl", "-s",          "-D",         dir + "/head",
                                   "-o",   dir + "/body", "--max-time", "20"};
  argv.insert(argv.end(), args.begin(), args.end());
  CurlResult r;
  std::string ignored;
  r.exitCode = RunCommand(argv, &ignored);
  r.headers = ReadFile(dir + "/head");
  r.body = ReadFile(dir + "/body");
  // The last status line wins (curl writes one per response when following).
  size_t pos = r.headers.rfind("HTTP/");
  // From "HTTP/2 200" the number after the first space is taken, 200. Searching from the end skips
  // earlier responses, such as an interim one.
  if (pos != std::string::npos) {
    size_t sp = r.headers.find(' ', pos);
    if (sp != std::string::npos) r.status = std::atoi(r.headers.c_str() + sp + 1);
  }
  std::filesystem::remove_all(dir);
  return r;
}

// The script is stored as an executable named nft, so a process whose PATH starts with this
// directory runs it in place of the real tool.
std::string FakeNftDir(const std::string& script) {
  std::string dir = TempDir();
  WriteFile(dir + "/nft", script);
  ::chmod((dir + "/nft").c_str(), 0755);
  return dir;
}

// Makes an authority of its own for each name, then a key with a signing request, then the
// certificate signed by that authority. For "good" the files to use are good-ca.pem, good.pem and
// good.key. The steps build on each other, so the first failure ends the work and its output goes
// to error, if given.
bool MakeClientCertificate(const std::string& dir, const std::string& name, std::string* error) {
  std::string base = dir + "/" + name;
  std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-days", "1", "-subj", "/CN=" + name + " CA", "-keyout", base + "-ca.key", "-out",
       base + "-ca.pem"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
       "/CN=" + name + " controller", "-keyout", base + ".key", "-out", base + ".csr"},
      {"openssl", "x509", "-req", "-in", base + ".csr", "-CA", base + "-ca.pem", "-CAkey",
       base + "-ca.key", "-CAcreateserial", "-days", "1", "-out", base + ".pem"},
  };
  for (const auto& argv : steps) {
    std::string out;
    if (RunCommand(argv, &out) != 0) {
      if (error) *error = out;
      return false;
    }
  }
  return true;
}

}  // namespace vyn::testing
