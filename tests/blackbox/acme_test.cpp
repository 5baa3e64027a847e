// Automatic certificates end to end: the agent obtains them from pebble, a real ACME server that
// validates over HTTP-01 on port 80. main() moves the whole test into a network namespace of its
// own first, so port 80 and pebble's ports belong to the test alone; pebble-challtestsrv, pebble's
// DNS, answers 127.0.0.1 for every name.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "support/agent_process.hpp"
#include "support/private_network.hpp"
#include "support/proc_net.hpp"

extern char** environ;

namespace vyn::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string setupFailure;

const std::string kDomain = "agent.example.org";
const std::string kHealth = R"({"agent":"vyn-firewall-agent","status":"ok","version":"0.1.1"})";
// What openssl offers by default (TLS 1.3, ECDSA welcome), and a client that can only verify RSA.
const std::vector<std::string> kEcdsaClient = {"-servername", kDomain};
const std::vector<std::string> kRsaClient = {
    "-servername", kDomain,     "-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256",
    "-sigalgs",    "RSA+SHA256"};

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The value of a response header, by case-insensitive name.
std::string Header(const std::string& head, const std::string& name) {
  std::istringstream lines(head);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > name.size() && line[name.size()] == ':' &&
        strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
      std::string v = line.substr(name.size() + 1);
      while (!v.empty() && (v.front() == ' ')) v.erase(0, 1);
      while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
      return v;
    }
  }
  return "";
}

// The CPU time a process has used so far, user and system.
std::chrono::milliseconds AgentCpu(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The fields after the command name, which ends with the last ')': state is the first, utime
  // and stime the 12th and 13th.
  std::istringstream f(stat.substr(stat.rfind(')') + 1));
  std::string field;
  long long ticks = 0;
  for (int i = 1; i <= 13 && f >> field; ++i) {
    if (i >= 12) ticks += std::stoll(field);
  }
  return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

int FileMode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// A helper program in the background with its output in a file, stopped on destruction.
class Daemon {
 public:
  Daemon(std::vector<std::string> argv, const Env& extra, std::string log) : log_(std::move(log)) {
    Env env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      size_t eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    std::vector<char*> cargv, cenv;
    for (auto& s : argv) cargv.push_back(s.data());
    cargv.push_back(nullptr);
    for (auto& s : envStrings) cenv.push_back(s.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    if (posix_spawnp(&pid_, cargv[0], &fa, nullptr, cargv.data(), cenv.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Daemon() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!PollUntil([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 5s)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  std::string Log() const { return ReadFile(log_); }

 private:
  std::string log_;
  pid_t pid_ = -1;
};

// One pebble, with the roots its certificates chain to (it makes new ones at every start).
class Pebble {
 public:
  Pebble(const std::string& dir, int port, int managementPort, int nonceRejectPercent,
         const Env& extra = {})
      : port_(port) {
    std::string tlsCert = dir + "/pebble-cert.pem";
    std::string config = dir + "/pebble-" + std::to_string(port) + ".json";
    WriteFile(config, R"({"pebble": {"listenAddress": "127.0.0.1:)" + std::to_string(port) +
                          R"(", "managementListenAddress": "127.0.0.1:)" +
                          std::to_string(managementPort) + R"(", "certificate": ")" + tlsCert +
                          R"(", "privateKey": ")" + dir + R"(/pebble-key.pem", "httpPort": 80,)" +
                          R"( "tlsPort": 5001, "ocspResponderURL": "",)" +
                          R"( "externalAccountBindingRequired": false}})");
    Env env{{"PEBBLE_VA_NOSLEEP", "1"},
            {"PEBBLE_WFE_NONCEREJECT", std::to_string(nonceRejectPercent)},
            {"PEBBLE_AUTHZREUSE", "0"}};
    for (const auto& [k, v] : extra) env[k] = v;
    proc_ = std::make_unique<Daemon>(
        std::vector<std::string>{"pebble", "-config", config, "-dnsserver", "127.0.0.1:8053"}, env,
        dir + "/pebble-" + std::to_string(port) + ".log");
    if (!PollUntil([&] { return Curl({"--cacert", tlsCert, DirectoryURL()}).status == 200; })) {
      error = "pebble did not come up: " + Log();
      return;
    }
    std::string management = "https://127.0.0.1:" + std::to_string(managementPort);
    root = dir + "/root-" + std::to_string(port) + ".pem";
    intermediate = dir + "/intermediate-" + std::to_string(port) + ".pem";
    for (const auto& [url, file] : {std::pair{management + "/roots/0", root},
                                    std::pair{management + "/intermediates/0", intermediate}}) {
      auto r = Curl({"--cacert", tlsCert, url});
      if (r.status != 200) error = "cannot fetch " + url;
      WriteFile(file, r.body);
    }
  }
  std::string DirectoryURL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/dir"; }
  int Port() const { return port_; }
  std::string Log() const { return proc_->Log(); }
  size_t Orders() const { return Count(Log(), "Added order"); }
  size_t Signed() const { return Count(Log(), " certificate serial "); }

  std::string error;
  std::string root, intermediate;

 private:
  int port_;
  std::unique_ptr<Daemon> proc_;
};

// A door in front of pebble that lets nobody in until Open(). The agent fetches the directory
// through it at the start of every issuance (the directory then names pebble's own port), so
// the test decides how long an issuance waits, and sees when one has begun.
class Door {
 public:
  explicit Door(int upstream) : upstream_(upstream) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd_, 64);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Door() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : relays_) t.join();
    ::close(fd_);
  }
  Door(const Door&) = delete;
  Door& operator=(const Door&) = delete;

  int Port() const { return port_; }
  // Whether a connection waits at the door; it is left waiting.
  bool Knocked() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  void Open() {
    acceptor_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        int client = ::accept(fd_, nullptr, nullptr);
        if (client >= 0) relays_.emplace_back([this, client] { relay(client); });
      }
    });
  }

 private:
  void relay(int client) {
    int up = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(upstream_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool open = ::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    char buf[16384];
    pollfd p[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
    while (open && !stop_) {
      if (::poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2 && open; ++i) {
        if (p[i].revents == 0) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        open = n > 0 && ::send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
      }
    }
    ::close(up);
    ::close(client);
  }

  int fd_ = -1;
  int port_ = 0;
  int upstream_;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> relays_;
};

struct Agent {
  int port = 0;
  std::string certsDir;
  std::unique_ptr<AgentProcess> proc;
  std::string Entry(const std::string& name) const { return certsDir + "/autocert/" + name; }
};

struct Handshake {
  bool ok = false;
  std::string leaf;  // PEM of the certificate served
  std::string output;
};

// openssl s_client under a time limit: an agent that never answers fails the test, not hangs it.
Handshake Shake(int port, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"timeout",  "20",       "openssl",
                                   "s_client", "-connect", "127.0.0.1:" + std::to_string(port)};
  argv.insert(argv.end(), args.begin(), args.end());
  Handshake h;
  int rc = RunCommand(argv, &h.output);
  size_t begin = h.output.find("-----BEGIN CERTIFICATE-----");
  const std::string endMark = "-----END CERTIFICATE-----\n";
  size_t end = h.output.find(endMark, begin);
  if (begin != std::string::npos && end != std::string::npos) {
    h.leaf = h.output.substr(begin, end + endMark.size() - begin);
  }
  h.ok = rc == 0 && !h.leaf.empty();
  return h;
}

std::string KeyAlgorithm(const std::string& pem) {
  std::string text;
  RunCommand({"openssl", "x509", "-noout", "-text"}, &text, pem);
  const std::string label = "Public Key Algorithm: ";
  size_t at = text.find(label);
  if (at == std::string::npos) return "";
  at += label.size();
  return text.substr(at, text.find('\n', at) - at);
}

// A TLS 1.3 client hello for serverName as a raw client sends it, enough for the agent to choose
// (and wait for) a certificate; the handshake never goes further. rsaOnly offers no ECDSA at all,
// so that the RSA certificate is the one chosen.
std::string ClientHelloBytes(const std::string& serverName, bool rsaOnly = false) {
  auto u16 = [](std::string& out, size_t v) {
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xFF);
  };
  auto list16 = [&](const std::vector<uint16_t>& items) {
    std::string out;
    u16(out, 2 * items.size());
    for (uint16_t v : items) u16(out, v);
    return out;
  };
  auto ext = [&](std::string& out, uint16_t type, const std::string& body) {
    u16(out, type);
    u16(out, body.size());
    out += body;
  };
  std::string name(1, '\0');
  u16(name, serverName.size());
  name += serverName;
  std::string names;
  u16(names, name.size());
  names += name;
  std::string share;
  u16(share, 0x001D);  // x25519
  u16(share, 32);
  share += std::string(32, '\x09');
  std::string shares;
  u16(shares, share.size());
  shares += share;
  std::string exts;
  ext(exts, 0, names);
  ext(exts, 10, list16({0x001D, 0x0017}));
  ext(exts, 13, rsaOnly ? list16({0x0804, 0x0401}) : list16({0x0403, 0x0804, 0x0401}));
  ext(exts, 43, std::string(1, '\x04') + "\x03\x04\x03\x03");
  ext(exts, 51, shares);
  std::string body;
  u16(body, 0x0303);
  body += std::string(32, '\x01');  // random
  body += '\x20';
  body += std::string(32, '\x02');  // legacy session id
  body += rsaOnly ? list16({0x1301, 0xC02F}) : list16({0x1301, 0xC02B, 0xC02F});
  body += std::string("\x01\x00", 2);  // no compression
  u16(body, exts.size());
  body += exts;
  std::string message(1, '\x01');
  message += '\0';
  u16(message, body.size());
  message += body;
  std::string record = "\x16\x03\x01";
  u16(record, message.size());
  return record + message;
}

// What a handshake refused before the server said anything ends with: a fatal internal_error
// alert in a plaintext record.
const std::string kInternalErrorAlert("\x15\x03\x03\x00\x02\x02\x50", 7);

// The answers of many raw connections: everything each received until the agent closed it, and
// when that was, measured from start; a connection still open at the deadline has no end.
struct Answer {
  std::string bytes;
  std::optional<Clock::duration> end;
};
std::vector<Answer> ReadUntilClosed(const std::vector<int>& fds, Clock::time_point start,
                                    Clock::duration limit) {
  std::vector<Answer> answers(fds.size());
  std::vector<pollfd> open;
  for (int fd : fds) open.push_back({fd, POLLIN, 0});
  for (size_t left = fds.size(); left > 0 && Clock::now() < start + limit;) {
    if (::poll(open.data(), open.size(), 100) <= 0) continue;
    for (size_t i = 0; i < open.size(); ++i) {
      if (open[i].fd < 0 || open[i].revents == 0) continue;
      char buf[512];
      ssize_t n = ::recv(open[i].fd, buf, sizeof buf, 0);
      if (n > 0) {
        answers[i].bytes.append(buf, static_cast<size_t>(n));
        continue;
      }
      answers[i].end = Clock::now() - start;
      open[i].fd = -1;
      --left;
    }
  }
  return answers;
}

// The lines of text that hold at least n characters of name in a row.
size_t LinesWithRunOf(const std::string& text, const std::string& name, size_t n) {
  size_t lines = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    bool found = false;
    for (size_t at = 0; at + n <= name.size() && !found; ++at) {
      found = line.find(name.substr(at, n)) != std::string::npos;
    }
    lines += found;
  }
  return lines;
}

class AutoTLS : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!setupFailure.empty()) return;
    dir_ = TempDir();
    std::string out;
    if (RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir_ + "/pebble-key.pem",
                    "-out", dir_ + "/pebble-cert.pem", "-days", "30", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"},
                   &out) != 0) {
      setupFailure = "cannot make pebble's certificate: " + out;
      return;
    }
    dns_ = std::make_unique<Daemon>(
        std::vector<std::string>{"pebble-challtestsrv", "-defaultIPv4", "127.0.0.1", "-defaultIPv6",
                                 "", "-dns01", "127.0.0.1:8053", "-http01", "", "-https01", "",
                                 "-tlsalpn01", "", "-management", "127.0.0.1:8055"},
        Env{}, dir_ + "/dns.log");
    if (!PollUntil([] { return Curl({"http://127.0.0.1:8055/"}).exitCode == 0; })) {
      setupFailure = "pebble-challtestsrv did not come up: " + dns_->Log();
      return;
    }
    pebble_ = std::make_unique<Pebble>(dir_, 14000, 15000, 0);
    if (!pebble_->error.empty()) setupFailure = pebble_->error;
  }
  static void TearDownTestSuite() {
    pebble_.reset();
    dns_.reset();
  }
  void SetUp() override {
    if (!setupFailure.empty()) GTEST_SKIP() << setupFailure;
  }

  // An agent in automatic mode, once it listens on its TLS port and on port 80. Only one may run
  // at a time: port 80 is where pebble validates.
  static Agent StartAgent(std::string certsDir = "", std::string directoryURL = "",
                          Env extra = {}) {
    Agent a;
    a.port = FreePort();
    a.certsDir = certsDir.empty() ? TempDir() + "/certs" : certsDir;
    Env env{{"API_KEY", "k"},
            {"API_HOST", "127.0.0.1"},
            {"TLS_AUTO", "true"},
            {"TLS_DOMAIN", kDomain},
            {"TLS_PORT", std::to_string(a.port)},
            {"CERTS_DIR", a.certsDir},
            {"ACME_DIRECTORY_URL", directoryURL.empty() ? pebble_->DirectoryURL() : directoryURL},
            {"ACME_CA_FILE", dir_ + "/pebble-cert.pem"}};
    env.insert(extra.begin(), extra.end());
    a.proc = std::make_unique<AgentProcess>(env);
    EXPECT_TRUE(a.proc->WaitForStderr("ACME challenge server listening on :80\n"))
        << a.proc->Stderr();
    EXPECT_TRUE(PollUntil([&] { return TcpSockets(a.port, "0A") > 0; })) << a.proc->Stderr();
    return a;
  }

  static CurlResult Health(const Agent& a, const std::string& root,
                           std::vector<std::string> args = {}) {
    std::string port = std::to_string(a.port);
    args.insert(args.end(), {"--resolve", kDomain + ":" + port + ":127.0.0.1", "--cacert", root,
                             "https://" + kDomain + ":" + port + "/api/health"});
    return Curl(args);
  }

  static inline std::string dir_;
  static inline std::unique_ptr<Daemon> dns_;
  static inline std::unique_ptr<Pebble> pebble_;
};

TEST_F(AutoTLS, StartupLines) {
  Agent agent = StartAgent();
  std::string err = agent.proc->Stderr();
  size_t at = 0;
  for (const std::string& line :
       std::vector<std::string>{" vyn-firewall-agent v0.1.1 starting on https://127.0.0.1:" +
                                    std::to_string(agent.port) + "\n",
                                " TLS enabled with Let's Encrypt for domain: " + kDomain + "\n",
                                " ACME challenges will be served on port 80\n"}) {
    at = err.find(line, at);
    EXPECT_NE(at, std::string::npos) << line << err;
  }
  // From the challenge listener's own start, which may come before or after the others.
  EXPECT_EQ(Count(err, " ACME challenge server listening on :80\n"), 1) << err;
}

TEST_F(AutoTLS, FirstHandshakeObtainsACertificateThatChainsToTheAuthority) {
  Agent agent = StartAgent();
  for (const auto& [flag, statusLine] :
       {std::pair{"--http1.1", "HTTP/1.1 200"}, std::pair{"--http2", "HTTP/2 200"}}) {
    auto r = Health(agent, pebble_->root, {flag});
    EXPECT_EQ(r.status, 200) << flag << "\n" << agent.proc->Stderr();
    EXPECT_TRUE(r.headers.starts_with(statusLine)) << r.headers;
    EXPECT_EQ(r.body, kHealth);
  }
  auto hs = Shake(agent.port, kEcdsaClient);
  ASSERT_TRUE(hs.ok) << hs.output;
  std::string leaf = dir_ + "/first-leaf.pem";
  WriteFile(leaf, hs.leaf);
  std::string out;
  EXPECT_EQ(RunCommand({"openssl", "verify", "-CAfile", pebble_->root, "-untrusted",
                        pebble_->intermediate, "-verify_hostname", kDomain, leaf},
                       &out),
            0)
      << out;
}

TEST_F(AutoTLS, KeyTypeFollowsTheClientAndEachHasItsCacheEntry) {
  Agent agent = StartAgent();
  size_t signed_ = pebble_->Signed();
  struct Row {
    const char* client;
    std::vector<std::string> args;
    std::string algorithm;
    std::string entry;
  };
  const std::string ecdsa = "id-ecPublicKey", rsa = "rsaEncryption";
  for (const Row& row : {
           Row{"TLS 1.3 defaults", kEcdsaClient, ecdsa, kDomain},
           Row{"TLS 1.2 with an ECDSA suite",
               {"-servername", kDomain, "-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"},
               ecdsa,
               kDomain},
           Row{"TLS 1.2 RSA only", kRsaClient, rsa, kDomain + "+rsa"},
           Row{"TLS 1.3 RSA signatures only",
               {"-servername", kDomain, "-tls1_3", "-sigalgs", "RSA-PSS+SHA256:RSA+SHA256"},
               rsa,
               kDomain + "+rsa"},
       }) {
    auto hs = Shake(agent.port, row.args);
    ASSERT_TRUE(hs.ok) << row.client << "\n" << hs.output << agent.proc->Stderr();
    EXPECT_EQ(KeyAlgorithm(hs.leaf), row.algorithm) << row.client;
    EXPECT_NE(ReadFile(agent.Entry(row.entry)).find(hs.leaf), std::string::npos) << row.client;
  }
  // One issuance per key type, and no challenge token left behind.
  EXPECT_EQ(pebble_->Signed() - signed_, 2);
  std::set<std::string> entries;
  for (const auto& e : fs::directory_iterator(agent.certsDir + "/autocert")) {
    entries.insert(e.path().filename());
    EXPECT_EQ(FileMode(e.path()), 0600) << e.path();
  }
  EXPECT_EQ(entries, (std::set<std::string>{"acme_account+key", kDomain, kDomain + "+rsa"}));
  EXPECT_EQ(FileMode(agent.certsDir + "/autocert"), 0700);
}

TEST_F(AutoTLS, TwentyHandshakesAtOnceShareOneIssuance) {
  // An RSA certificate in the cache gives the held agent a name it can serve at once.
  std::string certs = TempDir() + "/certs";
  {
    Agent first = StartAgent(certs);
    ASSERT_TRUE(Shake(first.port, kRsaClient).ok);
  }
  Door door(pebble_->Port());
  Agent agent = StartAgent(certs, "https://127.0.0.1:" + std::to_string(door.Port()) + "/dir");
  size_t orders = pebble_->Orders(), signed_ = pebble_->Signed();

  std::vector<CurlResult> results(20);
  std::vector<std::thread> clients;
  for (auto& r : results) clients.emplace_back([&] { r = Health(agent, pebble_->root); });
  bool allWaiting =
      PollUntil([&] { return door.Knocked() && TcpSockets(agent.port, "01") >= 20; }, 30s);
  auto start = Clock::now();
  Handshake cached = Shake(agent.port, kRsaClient);
  auto took = Clock::now() - start;
  size_t ordersWhileHeld = pebble_->Orders() - orders;
  door.Open();
  for (auto& t : clients) t.join();

  EXPECT_TRUE(allWaiting) << "established: " << TcpSockets(agent.port, "01");
  EXPECT_TRUE(cached.ok) << cached.output;
  EXPECT_LT(took, 5s) << "a cached certificate waited for another one's issuance";
  EXPECT_EQ(ordersWhileHeld, 0);
  for (const auto& r : results) EXPECT_EQ(r.status, 200) << r.exitCode;
  EXPECT_EQ(pebble_->Orders() - orders, 1);
  EXPECT_EQ(pebble_->Signed() - signed_, 1);
}

TEST_F(AutoTLS, RestartServesFromTheCacheAlone) {
  std::string certs = TempDir() + "/certs";
  std::map<std::string, std::string> served;  // leaf by key algorithm
  {
    Agent agent = StartAgent(certs);
    for (const auto& args : {kEcdsaClient, kRsaClient}) {
      auto hs = Shake(agent.port, args);
      ASSERT_TRUE(hs.ok) << hs.output << agent.proc->Stderr();
      served[KeyAlgorithm(hs.leaf)] = hs.leaf;
    }
    agent.proc->Signal(SIGTERM);
    ASSERT_EQ(agent.proc->Wait(), 0);
  }
  ASSERT_EQ(served.size(), 2);
  // The authority refuses every connection now: what the agent serves can only be the cache's.
  Agent agent = StartAgent(certs, "https://127.0.0.1:" + std::to_string(FreePort()) + "/dir");
  for (const auto& args : {kEcdsaClient, kRsaClient}) {
    auto hs = Shake(agent.port, args);
    ASSERT_TRUE(hs.ok) << hs.output << agent.proc->Stderr();
    EXPECT_EQ(hs.leaf, served[KeyAlgorithm(hs.leaf)]);
  }
  EXPECT_EQ(Health(agent, pebble_->root).status, 200);
  EXPECT_EQ(agent.proc->Stderr().find("acme/autocert"), std::string::npos) << agent.proc->Stderr();
}

TEST_F(AutoTLS, IssuanceSurvivesRejectedNonces) {
  Pebble picky(dir_, 14001, 15001, 50);
  ASSERT_EQ(picky.error, "");
  ASSERT_NE(picky.Log().find("Configured to reject 50% of good nonces"), std::string::npos);
  Agent agent = StartAgent("", picky.DirectoryURL());
  // Fails in one run out of six to ten with the agent as it is: it gives each request up after
  // six refusals in a row (1 in 64 here), and an issuance makes a dozen requests.
  auto r = Health(agent, picky.root);
  EXPECT_EQ(r.status, 200) << agent.proc->Stderr();
}

TEST_F(AutoTLS, RefusedHandshakes) {
  Agent agent = StartAgent();
  // The start-up readiness warning (no firewall table here) comes first, not among the lines
  // counted below.
  ASSERT_TRUE(agent.proc->WaitForStderr("WARNING: the firewall is not ready"));
  size_t mark = agent.proc->Stderr().size();
  size_t orders = pebble_->Orders();
  // What scanners cause by the thousand stays off standard error, and names outside the host
  // policy never reach the authority.
  for (std::string name : {"other.example.org", "localhost"}) {
    auto hs = Shake(agent.port, {"-servername", name});
    EXPECT_FALSE(hs.ok) << name << "\n" << hs.output;
  }
  EXPECT_EQ(pebble_->Orders(), orders);
  auto old =
      Shake(agent.port, {"-servername", kDomain, "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
  EXPECT_FALSE(old.ok) << old.output;
  EXPECT_NE(old.output.find("alert protocol version"), std::string::npos) << old.output;
  // A hello without a name is logged; its line also comes after any the others would have made.
  EXPECT_FALSE(Shake(agent.port, {"-noservername"}).ok);
  ASSERT_TRUE(agent.proc->WaitForStderr(": acme/autocert: missing server name\n"));
  std::string err = agent.proc->Stderr().substr(mark);
  EXPECT_EQ(Count(err, "\n"), 1) << err;
  EXPECT_NE(err.find(" http: TLS handshake error from 127.0.0.1:"), std::string::npos) << err;
}

// A server that leaves the key-exchange groups to the library lets a client that offers only
// finite-field groups make every handshake cost dozens of times an X25519 one.
TEST_F(AutoTLS, KeyExchangeOverEllipticCurvesOnly) {
  Agent agent = StartAgent();
  struct Row {
    std::string version, groups;
    bool ok;
  };
  for (const Row& row : {Row{"-tls1_3", "X25519", true}, Row{"-tls1_3", "P-256", true},
                         Row{"-tls1_3", "P-384", true}, Row{"-tls1_2", "P-384", true},
                         Row{"-tls1_3", "ffdhe2048", false}, Row{"-tls1_3", "ffdhe8192", false}}) {
    auto hs = Shake(agent.port, {"-servername", kDomain, row.version, "-groups", row.groups});
    EXPECT_EQ(hs.ok, row.ok) << row.version << " " << row.groups << "\n" << hs.output;
  }
}

// Client certificates apply to automatic certificates as to files: the issuance still happens
// (port 80 is unaffected), and only a client with a certificate from the CA gets through.
TEST_F(AutoTLS, ClientCertificatesAreRequiredWhenConfigured) {
  std::string certs = TempDir(), error;
  ASSERT_TRUE(MakeClientCertificate(certs, "good", &error)) << error;
  ASSERT_TRUE(MakeClientCertificate(certs, "other", &error)) << error;
  Agent agent = StartAgent("", "", {{"TLS_CLIENT_CA_FILE", certs + "/good-ca.pem"}});
  auto with = [&](const std::string& name) {
    return std::vector<std::string>{"--cert", certs + "/" + name + ".pem", "--key",
                                    certs + "/" + name + ".key"};
  };
  for (std::string protocol : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(protocol);
    std::vector<std::string> good = with("good");
    good.push_back(protocol);
    auto r = Health(agent, pebble_->root, good);
    EXPECT_EQ(r.status, 200) << agent.proc->Stderr();
    EXPECT_EQ(Health(agent, pebble_->root, {protocol}).status, 0);
    std::vector<std::string> other = with("other");
    other.push_back(protocol);
    EXPECT_EQ(Health(agent, pebble_->root, other).status, 0);
  }
  EXPECT_NE(agent.proc->Stderr().find("tls: client didn't provide a certificate"),
            std::string::npos)
      << agent.proc->Stderr();
}

TEST_F(AutoTLS, ChallengePortAnswers) {
  Agent agent = StartAgent();
  struct Row {
    std::string method, host, target;
    int status;
    std::string location, body;
  };
  const std::string token = "/.well-known/acme-challenge/unknown";
  for (const Row& row : {
           Row{"GET", kDomain, token, 404, "", ""},
           Row{"GET", "other.example.org", token, 403, "", ""},
           Row{"GET", kDomain, "/x?y=1", 302, "https://agent.example.org/x?y=1", ""},
           Row{"GET", kDomain + ":80", "/x?y=1", 302, "https://agent.example.org:443/x?y=1", ""},
           Row{"POST", kDomain, "/x", 400, "", "Use HTTPS\n"},
           // A Host that would send the redirect elsewhere is no host at all.
           Row{"GET", "name@evil.example", "/x", 400, "", "400 Bad Request"},
           Row{"GET", "evil.example/x", "/x", 400, "", "400 Bad Request"},
           // An absolute-form target names the host in place of the Host field.
           Row{"GET", "other.example.org", "http://agent.example.org/x?y=1", 302,
               "https://agent.example.org/x?y=1", ""},
           Row{"GET", kDomain, "http://name@evil.example/x", 400, "", "400 Bad Request"},
       }) {
    std::vector<std::string> args = {"-H", "Host: " + row.host, "http://127.0.0.1/"};
    if (row.target.starts_with("/")) {
      args.back() = "http://127.0.0.1" + row.target;
    } else {
      args.insert(args.begin(), {"--request-target", row.target});
    }
    if (row.method == "POST") args.insert(args.begin(), {"--data-binary", ""});
    auto r = Curl(args);
    std::string what = row.method + " " + row.host + row.target;
    EXPECT_EQ(r.status, row.status) << what;
    EXPECT_EQ(Header(r.headers, "Location"), row.location) << what;
    if (!row.body.empty()) {
      EXPECT_EQ(r.body, row.body) << what;
    }
  }
}

TEST_F(AutoTLS, ChallengePortClosesASilentConnection) {
  Agent agent = StartAgent();
  auto start = Clock::now();
  RawExchange(80, "", 30s);
  auto took = Clock::now() - start;
  // The read timeout is 10 s.
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 12s);
}

// A client that sends the start of a hello and stalls holds a connection until the read
// timeout. Hundreds of them must cost the agent nothing while they stall, and must not slow
// down the handshakes of everyone else.
TEST_F(AutoTLS, StalledPartialHellosDoNotSlowOtherHandshakes) {
  RaiseOwnDescriptorLimit();
  Agent agent = StartAgent();
  // Obtained now, so that the handshakes measured below are served from memory.
  ASSERT_TRUE(Shake(agent.port, kEcdsaClient).ok) << agent.proc->Stderr();
  struct Cost {
    Clock::duration handshake;        // the median of a few
    std::chrono::milliseconds agent;  // CPU time the agent spent meanwhile
  };
  auto measure = [&] {
    auto cpu = AgentCpu(agent.proc->Pid());
    std::vector<Clock::duration> took;
    for (int i = 0; i < 5; ++i) {
      auto start = Clock::now();
      Handshake hs = Shake(agent.port, kEcdsaClient);
      took.push_back(Clock::now() - start);
      EXPECT_TRUE(hs.ok) << hs.output;
    }
    std::sort(took.begin(), took.end());
    return Cost{took[2], AgentCpu(agent.proc->Pid()) - cpu};
  };
  Cost base = measure();

  constexpr int kStalled = 500;
  const std::string start = ClientHelloBytes(kDomain).substr(0, 10);
  std::vector<int> stalled;
  for (int i = 0; i < kStalled; ++i) {
    int fd = ConnectLoopback(agent.port);
    ASSERT_GE(fd, 0) << i;
    stalled.push_back(fd);
    ASSERT_EQ(::send(fd, start.data(), start.size(), MSG_NOSIGNAL), 10);
  }
  bool accepted = PollUntil(
      [&] { return TcpSockets(agent.port, "01") >= kStalled && TcpBacklog(agent.port) == 0; });
  // At once: the read timeout (10 s) ends the stalled connections.
  Cost loaded = measure();
  int stillHeld = TcpSockets(agent.port, "01");
  for (int fd : stalled) ::close(fd);

  EXPECT_TRUE(accepted) << "established " << TcpSockets(agent.port, "01") << ", in the backlog "
                        << TcpBacklog(agent.port);
  EXPECT_GE(stillHeld, kStalled) << "the stalled connections ended before the handshakes";
  auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  std::ostringstream costs;
  costs << "alone: handshake " << ms(base.handshake) << " ms, agent " << base.agent.count()
        << " ms; with " << kStalled << " stalled hellos: handshake " << ms(loaded.handshake)
        << " ms, agent " << loaded.agent.count() << " ms";
  // The slack covers a busy test host and the clock ticks of the CPU times; an agent that
  // polls the stalled hellos spends seconds.
  EXPECT_LT(loaded.handshake, 3 * base.handshake + 500ms) << costs.str();
  EXPECT_LT(loaded.agent, 2 * base.agent + 100ms) << costs.str();
}

// An authority that never completes an issuance must not hold handshakes (and descriptors)
// for as long as the issuance may take: each waits a minute at most, at most 256 wait at once,
// and the others are refused at once. Every one ends with an alert, and the log gets a line per
// kind of failure rather than per handshake.
TEST_F(AutoTLS, HandshakesWaitingForAnIssuanceAreBounded) {
  RaiseOwnDescriptorLimit();
  // Its validation sleeps up to an hour, so the order stays pending while the test runs.
  Pebble slow(dir_, 14002, 15002, 0, {{"PEBBLE_VA_NOSLEEP", "0"}, {"PEBBLE_VA_SLEEPTIME", "3600"}});
  ASSERT_EQ(slow.error, "");
  Agent agent = StartAgent("", slow.DirectoryURL());
  ASSERT_TRUE(agent.proc->WaitForStderr("WARNING: the firewall is not ready"));
  size_t mark = agent.proc->Stderr().size();

  constexpr size_t kWaiting = 256, kClients = 300;
  const std::string hello = ClientHelloBytes(kDomain);
  auto start = Clock::now();
  std::vector<int> fds;
  for (size_t i = 0; i < kClients; ++i) {
    int fd = ConnectLoopback(agent.port);
    ASSERT_GE(fd, 0) << i;
    fds.push_back(fd);
    ASSERT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(hello.size()));
  }
  auto answers = ReadUntilClosed(fds, start, 100s);
  for (int fd : fds) ::close(fd);

  size_t refused = 0, gaveUp = 0;
  for (size_t i = 0; i < answers.size(); ++i) {
    const Answer& a = answers[i];
    ASSERT_TRUE(a.end) << "connection " << i << " still waits after 100 s";
    EXPECT_EQ(a.bytes, kInternalErrorAlert) << i;
    if (*a.end < 20s) ++refused;
    if (*a.end >= 55s && *a.end < 90s) ++gaveUp;
  }
  EXPECT_EQ(refused, kClients - kWaiting);
  EXPECT_EQ(gaveUp, kWaiting);
  EXPECT_EQ(slow.Orders(), 1);
  // One line for the refused, one for those that gave up.
  std::string err = agent.proc->Stderr().substr(mark);
  EXPECT_EQ(Count(err, " http: TLS handshake error from "), 2) << err;
}

// A server name is the client's to choose: the longest one DNS allows, labels longer than DNS
// allows, bytes that are no text. However many handshakes carry it, the log gets a couple of
// lines, and none holds more than 64 characters of the name.
TEST_F(AutoTLS, HostileServerNamesGetFewShortLogLines) {
  Agent agent = StartAgent();
  ASSERT_TRUE(agent.proc->WaitForStderr("WARNING: the firewall is not ready"));
  auto labels = [](std::vector<std::pair<char, size_t>> parts) {
    std::string name;
    for (auto [c, n] : parts) name += (name.empty() ? "" : ".") + std::string(n, c);
    return name;
  };
  struct Row {
    const char* what;
    std::string name;
    bool rsaOnly;
  };
  std::string bytes = labels({{'a', 60}, {'b', 60}, {'c', 60}, {'d', 70}});
  for (size_t i = 0; i < bytes.size(); i += 7) bytes[i] = "\x1b\"\\\xff\x7f\n\xc3"[i / 7 % 7];
  for (const Row& row : {
           Row{"a label over 63 characters", labels({{'a', 70}, {'b', 60}, {'c', 60}, {'d', 60}}),
               false},
           // Too long for a file name once the RSA entry's suffix is added.
           Row{"253 characters in labels DNS allows, RSA",
               labels({{'a', 63}, {'b', 63}, {'c', 63}, {'d', 61}}), true},
           Row{"control, quote and non-ASCII bytes", bytes, true},
       }) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(row.name.size(), 253);
    size_t mark = agent.proc->Stderr().size();
    const std::string hello = ClientHelloBytes(row.name, row.rsaOnly);
    for (int i = 0; i < 50; ++i) {
      EXPECT_EQ(RawExchange(agent.port, hello, 10s), kInternalErrorAlert) << i;
    }
    std::string err = agent.proc->Stderr().substr(mark);
    EXPECT_LE(Count(err, "\n"), 2) << err.substr(0, 1000);
    EXPECT_EQ(LinesWithRunOf(err, row.name, 65), 0) << err.substr(0, 1000);
    EXPECT_EQ(err.find_first_of(std::string("\x1b\x7f\xff", 3)), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace vyn::testing

int main(int argc, char** argv) {
  vyn::testing::setupFailure = vyn::testing::EnterPrivateNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
