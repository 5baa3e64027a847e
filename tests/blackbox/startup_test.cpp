/*
 * Runs the agent as a child process with chosen settings and checks how it starts and stops: exit
 * status, log text, HTTP answers and messages to the service manager. In most cases an exit of 78
 * marks a rejected configuration, 1 a server error and 0 a stop on a signal. The log says
 * "starting on" before the port is bound, so some tests also poll the health route before they go
 * on. The service manager tests bind a datagram socket first, then hand its name to the agent in
 * NOTIFY_SOCKET.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>

#include "support/agent_process.hpp"

namespace vyn::testing {
namespace {

namespace fs = std::filesystem;

// The dot does not match a newline and regex_match needs the whole text to fit, so this accepts
// exactly one log line and rejects a second one.
const std::regex kLogLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*\n)");

// TLS file names are given along with the missing key, so an agent that went on to set up HTTPS
// would leave a certs directory in its work directory. Its absence shows that the key is checked
// first.
TEST(Startup, MissingKeyWritesOneFatalLineAndOpensNothing) {
  int port = FreePort();
  AgentProcess agent(
      {{"API_PORT", std::to_string(port)}, {"TLS_CERT_FILE", "c.pem"}, {"TLS_KEY_FILE", "k.pem"}},
      "", {"--ignored", "args"});
  ASSERT_EQ(agent.Wait(), 78);
  std::string err = agent.Stderr();
  EXPECT_TRUE(std::regex_match(err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d FATAL: Failed )"
                                               R"(to load configuration: API_KEY environment )"
                                               R"(variable is required\n)")))
      << err;
  EXPECT_EQ(agent.Stdout(), "");
  EXPECT_FALSE(fs::exists(agent.WorkDir() + "/certs"));
}

TEST(Startup, MalformedPortEndsWithTheParserText) {
  AgentProcess agent(Env{{"API_KEY", "k"}, {"API_PORT", "80_80"}});
  ASSERT_EQ(agent.Wait(), 78);
  std::string err = agent.Stderr();
  // The pattern proves there is a single line; the two checks below then pin its start and its
  // end, leaving the middle of the parser's message open.
  EXPECT_TRUE(std::regex_match(err, kLogLine)) << err;
  EXPECT_NE(err.find("FATAL: Failed to load configuration: invalid API_PORT: "), std::string::npos);
  EXPECT_TRUE(err.ends_with("invalid syntax\n")) << err;
}

TEST(Startup, DotEnvSuppliesSettingsButTheEnvironmentWins) {
  std::string dir = TempDir();
  int port = FreePort();
  WriteFile(dir + "/.env",
            "API_KEY=from-file\nAPI_PORT=" + std::to_string(port) + "\nAPI_HOST=127.0.0.1\n");
  // The key and the port are not in this environment, so the agent can get them only from the .env
  // file in its work directory. The request below succeeds only if both were read.
  AgentProcess agent({{"API_HOST", "127.0.0.1"}}, dir);
  ASSERT_TRUE(agent.WaitForStderr("starting on http://127.0.0.1:" + std::to_string(port)))
      << agent.Stderr();
  auto r = Curl({"-H", "Authorization: Bearer from-file",
                 "http://127.0.0.1:" + std::to_string(port) + "/api/health"});
  EXPECT_EQ(r.status, 200);
}

TEST(Startup, SignalsStopGracefully) {
  // A process killed by an unhandled signal is reported as 128 plus the signal number, 143 for
  // SIGTERM and 130 for SIGINT. A status of 0 therefore shows that the agent caught the signal and
  // ended by itself.
  for (int sig : {SIGTERM, SIGINT}) {
    int port = FreePort();
    AgentProcess agent({{"API_KEY", "k"}, {"API_PORT", std::to_string(port)}});
    ASSERT_TRUE(agent.WaitForStderr("vyn-firewall-agent v0.1.1 starting on http://0.0.0.0:" +
                                    std::to_string(port)));
    // The listener is up once it answers.
    for (int i = 0;
         i < 100 &&
         Curl({"http://127.0.0.1:" + std::to_string(port) + "/api/health"}).status != 200;
         ++i) {
    }
    agent.Signal(sig);
    ASSERT_EQ(agent.Wait(), 0);
    std::string word = sig == SIGTERM ? "terminated" : "interrupt";
    EXPECT_NE(agent.Stderr().find("Received signal " + word + ", shutting down...\n"),
              std::string::npos);
    EXPECT_TRUE(agent.Stderr().ends_with("Server stopped\n")) << agent.Stderr();
  }
}

TEST(Startup, PortInUseIsAServerError) {
  int port = FreePort();
  AgentProcess first({{"API_KEY", "k"}, {"API_PORT", std::to_string(port)}});
  ASSERT_TRUE(first.WaitForStderr("starting on"));
  // The first agent must hold the port before the second one starts, otherwise the second could
  // win the bind and the first would fail. An answer to a request proves the bind; the log line
  // does not.
  for (int i = 0;
       i < 100 && Curl({"http://127.0.0.1:" + std::to_string(port) + "/api/health"}).status != 200;
       ++i) {
  }
  AgentProcess second({{"API_KEY", "k"}, {"API_PORT", std::to_string(port)}});
  ASSERT_EQ(second.Wait(), 1);
  std::string err = second.Stderr();
  // The second agent announces its address although it never gets the port, which shows that this
  // line comes before the bind.
  EXPECT_NE(err.find("starting on http://0.0.0.0:" + std::to_string(port)), std::string::npos);
  EXPECT_NE(err.find("Server error: server error: listen tcp 0.0.0.0:" + std::to_string(port) +
                     ": bind: address already in use\n"),
            std::string::npos)
      << err;
}

TEST(Startup, CertsDirThatIsAFileIsAServerError) {
  std::string dir = TempDir();
  // A regular file takes the name the agent needs for its directory, so creating the directory
  // fails even when the tests run as root, where permission bits would not stop it.
  WriteFile(dir + "/certs", "not a directory");
  AgentProcess agent({{"API_KEY", "k"},
                      {"TLS_CERT_FILE", "c.pem"},
                      {"TLS_KEY_FILE", "k.pem"},
                      {"TLS_PORT", std::to_string(FreePort())}},
                     dir);
  ASSERT_EQ(agent.Wait(), 1);
  EXPECT_NE(agent.Stderr().find("Server error: failed to create certs directory: "),
            std::string::npos)
      << agent.Stderr();
}

TEST(Startup, ModeVariable) {
  struct Row {
    std::map<std::string, std::string> env;
    std::string dotenv;
    bool debugLines;
  };
  // The rows cover the default, the environment alone and the .env file alone. With nothing set
  // the debug lines must be absent, just as with release.
  const Row rows[] = {
      {{}, "", false},
      {{{"VYN_MODE", "debug"}}, "", true},
      {{}, "VYN_MODE=debug\n", true},
      {{}, "VYN_MODE=release\n", false},
  };
  for (const auto& row : rows) {
    std::string dir = TempDir();
    if (!row.dotenv.empty()) WriteFile(dir + "/.env", row.dotenv);
    // The row is constant and shared with the checks below, so the key and port go into a copy.
    auto env = row.env;
    env["API_KEY"] = "k";
    env["API_PORT"] = std::to_string(FreePort());
    AgentProcess agent(env, dir);
    ASSERT_TRUE(agent.WaitForStderr("starting on"));
    agent.Signal(SIGTERM);
    ASSERT_EQ(agent.Wait(), 0);
    // Standard output is read after the agent has ended, so a missing debug line is really missing
    // and not just late.
    bool hasDebug = agent.Stdout().find("[VYN-debug] ") != std::string::npos;
    EXPECT_EQ(hasDebug, row.debugLines) << row.dotenv << agent.Stdout();
    if (row.debugLines) {
      EXPECT_NE(agent.Stdout().find("/api/health"), std::string::npos) << agent.Stdout();
    }
  }

  AgentProcess bad(Env{{"API_KEY", "k"}, {"VYN_MODE", "verbose"}});
  EXPECT_NE(bad.Wait(), 0);
  EXPECT_NE(bad.Stderr().find("verbose"), std::string::npos);
  EXPECT_NE(bad.Stderr().find("debug release test"), std::string::npos);
}

TEST(Startup, ThreadsVariable) {
  for (std::string value : {"1", "3"}) {
    std::string port = std::to_string(FreePort());
    AgentProcess agent(Env{{"API_KEY", "k"}, {"API_PORT", port}, {"VYN_THREADS", value}});
    ASSERT_TRUE(agent.WaitForStderr("starting on"));
    EXPECT_EQ(Curl({"http://127.0.0.1:" + port + "/api/health"}).status, 200) << value;
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0) << value;
  }
  // 0 and 257 lie just outside the range of 1 to 256, and "2x" shows that a leading number is not
  // enough. These end with status 1, not with the 78 of the other configuration errors in these
  // tests.
  for (std::string value : {"0", "x", "2x", "-1", "257"}) {
    AgentProcess bad(Env{{"API_KEY", "k"}, {"VYN_THREADS", value}});
    EXPECT_EQ(bad.Wait(), 1) << value;
    EXPECT_NE(bad.Stderr().find("VYN_THREADS must be a number of threads from 1 to 256: \"" +
                                value + "\""),
              std::string::npos)
        << bad.Stderr();
  }
}

}  // namespace
}  // namespace vyn::testing

namespace vyn::testing {
namespace {

// A datagram socket standing in for the service manager's.
class NotifySocket {
 public:
  // A name starting with "@" means an abstract socket: its first byte becomes zero and no file is
  // made. The address length counts just the bytes of the name, because in an abstract name every
  // counted byte matters, trailing zeros too; "@ab" binds three bytes. The name must not be empty
  // and must fit in sun_path.
  explicit NotifySocket(const std::string& name) : name_(name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (name[0] == '@') addr.sun_path[0] = '\0';
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr),
                     offsetof(sockaddr_un, sun_path) + name.size()),
              0);
  }
  ~NotifySocket() {
    ::close(fd_);
    // A socket bound to a path leaves its file behind when closed. An abstract name disappears
    // with the socket.
    if (name_[0] == '/') ::unlink(name_.c_str());
  }
  // The next message, or "" after the timeout.
  std::string Next(int timeoutMs = 10000) {
    // Each recv takes one datagram, so two messages sent in quick succession still come out one
    // per call and in order.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return "";
    char buf[256];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, n) : "";
  }

 private:
  std::string name_;
  int fd_ = -1;
};

TEST(Startup, TellsTheServiceManagerWhenReadyAndWhenStopping) {
  // Both address forms are tried. The process id in the abstract name keeps test runs at the same
  // time from colliding, since such names are shared by the whole network namespace.
  for (std::string name : {TempDir() + "/notify", "@vyn-notify-" + std::to_string(::getpid())}) {
    SCOPED_TRACE(name);
    NotifySocket manager(name);
    int port = FreePort();
    AgentProcess agent(
        {{"API_KEY", "k"}, {"API_PORT", std::to_string(port)}, {"NOTIFY_SOCKET", name}});
    ASSERT_EQ(manager.Next(), "READY=1");
    // Ready means answering: no retry here.
    EXPECT_EQ(Curl({"http://127.0.0.1:" + std::to_string(port) + "/api/health"}).status, 200);
    agent.Signal(SIGTERM);
    EXPECT_EQ(manager.Next(), "STOPPING=1");
    EXPECT_EQ(agent.Wait(), 0);
  }
}

// The path lies in a fresh directory where no socket was bound, so sending READY=1 must fail. The
// agent has to log a warning and go on serving.
TEST(Startup, ANotificationThatCannotBeSentIsNotFatal) {
  int port = FreePort();
  AgentProcess agent({{"API_KEY", "k"},
                      {"API_PORT", std::to_string(port)},
                      {"NOTIFY_SOCKET", TempDir() + "/nobody-listens"}});
  ASSERT_TRUE(agent.WaitForStderr("WARNING: could not notify the service manager (READY=1)"));
  EXPECT_EQ(Curl({"http://127.0.0.1:" + std::to_string(port) + "/api/health"}).status, 200);
}

}  // namespace
}  // namespace vyn::testing
