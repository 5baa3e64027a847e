#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vyn::testing {

using namespace std::chrono_literals;

// The agent binary under test, started with a clean environment in a working directory of
// its own; standard output and standard error go to files that the test reads back.
using Env = std::map<std::string, std::string>;

// RLIMIT_NOFILE for the agent, set before it starts.
struct DescriptorLimit {
  unsigned long soft = 0;
  unsigned long hard = 0;
};

class AgentProcess {
 public:
  // env holds the only variables besides PATH; workDir defaults to a fresh temp directory.
  // The binary is the build's, or the one VYN_AGENT_BIN names (to try a test on another build).
  explicit AgentProcess(std::map<std::string, std::string> env, std::string workDir = "",
                        std::vector<std::string> args = {},
                        std::optional<DescriptorLimit> fileLimit = std::nullopt);
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // Waits until standard error holds needle (or the process has ended).
  bool WaitForStderr(const std::string& needle, std::chrono::milliseconds timeout = 10s);
  bool WaitForStdout(const std::string& needle, std::chrono::milliseconds timeout = 10s);
  // Waits for the exit and gives the exit status (128+N for a signal), nullopt on timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout = 15s);
  void Signal(int sig);
  bool Running();

  std::string Stdout() const;
  std::string Stderr() const;
  const std::string& WorkDir() const { return workDir_; }
  pid_t Pid() const { return pid_; }

 private:
  std::string workDir_;
  std::string outPath_, errPath_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Raises this process's own soft limit of open descriptors to the hard one, for tests that
// hold many sockets.
void RaiseOwnDescriptorLimit();

// A TCP port that was free a moment ago.
int FreePort();

// A fresh temporary directory.
std::string TempDir();

// A TCP connection to 127.0.0.1:port, its descriptor; -1 when it could not be made.
int ConnectLoopback(int port);

// Sends raw bytes to 127.0.0.1:port and reads until the peer closes or the timeout passes.
std::string RawExchange(int port, const std::string& bytes, std::chrono::milliseconds timeout = 5s);

struct CurlResult {
  int exitCode = -1;
  int status = 0;
  std::string headers;  // the response head, lower-cased names kept as sent
  std::string body;
};

// Runs curl with the arguments (no shell); -s, -D and -o are added.
CurlResult Curl(const std::vector<std::string>& args);

// Reads a whole file.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);

// A fresh directory holding script as an executable named nft, for the agent's PATH.
std::string FakeNftDir(const std::string& script);

// A CA and a client certificate it signed, made with openssl in dir: <name>-ca.pem (the CA),
// <name>.pem and <name>.key (the client's). False, with openssl's output in *error, on failure.
bool MakeClientCertificate(const std::string& dir, const std::string& name,
                           std::string* error = nullptr);

// Runs a program (no shell) and gives its exit status and combined output.
int RunCommand(const std::vector<std::string>& argv, std::string* output = nullptr,
               const std::string& input = "");

// Polls done every 20 ms until it holds or timeout has passed; whether it holds.
template <class Done>
bool PollUntil(Done done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  for (auto end = std::chrono::steady_clock::now() + timeout; !done();) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace vyn::testing
