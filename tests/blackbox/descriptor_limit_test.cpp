// Floods of idle connections against the agent's limit of open descriptors: they may make other
// clients wait, never make a change fail for want of descriptors for nft.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/agent_process.hpp"

namespace vyn::testing {
namespace {

using SteadyClock = std::chrono::steady_clock;

const std::string kKey = "descriptor-limit-key";
constexpr std::size_t kFlood = 1100;
// The start-up line of a limit that leaves room for few connections.
const std::string kFewWarning = "connections at once; raise LimitNOFILE";

// Records every change; its listings show the table and both sets in place, so that the agent
// is ready.
constexpr const char* kFakeNft = R"SH(#!/bin/sh
dir=$(dirname "$0")
if [ "$2" = "-t" ]; then
  echo '{"nftables":[{"table":{"family":"bridge","name":"vyn_firewall"}},
{"set":{"family":"bridge","table":"vyn_firewall","name":"smtp_blocked_v4","type":"ipv4_addr","flags":["interval"]}},
{"set":{"family":"bridge","table":"vyn_firewall","name":"smtp_blocked_v6","type":"ipv6_addr","flags":["interval"]}}]}'
  exit 0
fi
printf '%s\n' "$*" >> "$dir/runs"
)SH";

const std::string kHealth = "GET /api/health HTTP/1.1\r\nHost: agent\r\n\r\n";
const std::string kReady = "GET /api/ready HTTP/1.1\r\nHost: agent\r\n\r\n";
const std::string kBlockBody = R"({"cidrs":["192.0.2.0/24"]})";
const std::string kBlock =
    "POST /api/smtp/block HTTP/1.1\r\nHost: agent\r\nAuthorization: Bearer " + kKey +
    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(kBlockBody.size()) +
    "\r\n\r\n" + kBlockBody;
const std::string kBlockRun = "add element bridge vyn_firewall smtp_blocked_v4 { 192.0.2.0/24 }\n";

// A keep-alive client on loopback that reads whole answers (the agent frames them all by
// Content-Length).
class Client {
 public:
  explicit Client(int port) : fd_(ConnectLoopback(port)), connected_(fd_ >= 0) {}
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  int Fd() const { return fd_; }
  bool Connected() const { return connected_; }
  bool Send(const std::string& bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Takes what has arrived; false once the peer has closed.
  bool Receive() {
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) in_.append(buf, static_cast<std::size_t>(n));
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }
  // The status of the first whole answer received, 0 while there is none.
  int Status() const {
    std::size_t head = in_.find("\r\n\r\n");
    if (head == std::string::npos || !in_.starts_with("HTTP/1.1 ")) return 0;
    const std::string field = "\r\nContent-Length: ";
    std::size_t at = in_.find(field);
    std::size_t length =
        at < head ? std::strtoull(in_.c_str() + at + field.size(), nullptr, 10) : 0;
    return in_.size() >= head + 4 + length ? std::atoi(in_.c_str() + 9) : 0;
  }
  // Sends a request and waits for its whole answer; its status, 0 when none came.
  int Exchange(const std::string& request, std::chrono::milliseconds timeout = 20s) {
    in_.clear();
    if (!Send(request)) return 0;
    auto end = SteadyClock::now() + timeout;
    while (Status() == 0 && SteadyClock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) > 0 && !Receive()) break;
    }
    return Status();
  }

 private:
  int fd_;
  std::string in_;
  bool connected_ = false;
};

// Connections that each asked for /api/health without a key and then stay open and idle.
class Flood {
 public:
  Flood(int port, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      auto c = std::make_unique<Client>(port);
      EXPECT_TRUE(c->Connected() && c->Send(kHealth)) << "connection " << i;
      clients_.push_back(std::move(c));
    }
  }

  // Reads answers until want of them are in, or none has come for `quiet`; how many are in.
  std::size_t Collect(std::size_t want, std::chrono::milliseconds quiet) {
    auto lastProgress = SteadyClock::now();
    for (;;) {
      std::vector<pollfd> waiting;
      for (const auto& c : clients_) {
        if (c->Status() == 0) waiting.push_back({c->Fd(), POLLIN, 0});
      }
      std::size_t answered = clients_.size() - waiting.size();
      if (answered >= want || waiting.empty() || SteadyClock::now() - lastProgress > quiet) {
        return answered;
      }
      if (poll(waiting.data(), waiting.size(), 100) <= 0) continue;
      for (auto& c : clients_) {
        if (c->Status() != 0) continue;
        c->Receive();
        if (c->Status() != 0) lastProgress = SteadyClock::now();
      }
    }
  }

  std::size_t Size() const { return clients_.size(); }
  std::size_t Answered(int status) const {
    return std::ranges::count_if(clients_, [&](const auto& c) { return c->Status() == status; });
  }

  // Hangs up n of the answered connections.
  void CloseAnswered(std::size_t n) {
    std::erase_if(clients_, [&](const auto& c) {
      if (n == 0 || c->Status() == 0) return false;
      --n;
      return true;
    });
  }

 private:
  std::vector<std::unique_ptr<Client>> clients_;
};

class Descriptors : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RaiseOwnDescriptorLimit(); }

  // An agent on plain HTTP started under that limit of open descriptors.
  void Start(DescriptorLimit limit) {
    dir_ = FakeNftDir(kFakeNft);
    port_ = FreePort();
    agent_ = std::make_unique<AgentProcess>(Env{{"API_KEY", kKey},
                                                {"API_HOST", "127.0.0.1"},
                                                {"API_PORT", std::to_string(port_)},
                                                {"VYN_THREADS", "2"},
                                                {"PATH", dir_ + ":/usr/bin:/bin"}},
                                            "", std::vector<std::string>{}, limit);
    ASSERT_TRUE(agent_->WaitForStderr("starting on")) << agent_->Stderr();
    for (int i = 0; i < 200 && Client(port_).Exchange(kHealth, 1s) != 200; ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }
  std::string Runs() const { return ReadFile(dir_ + "/runs"); }

  std::string dir_;
  int port_ = 0;
  std::unique_ptr<AgentProcess> agent_;
};

// Under systemd's default soft limit, with a higher hard one: the agent raises its own, so a
// flood of idle connections is served whole and a change on a new connection still runs nft.
TEST_F(Descriptors, RaisedSoftLimitServesTheFloodAndAChange) {
  Start({1024, 4096});
  Flood flood(port_, kFlood);
  EXPECT_EQ(flood.Collect(kFlood, 5s), kFlood);
  EXPECT_EQ(flood.Answered(200), kFlood);

  Client late(port_);
  EXPECT_EQ(late.Exchange(kBlock), 200) << agent_->Stderr();
  EXPECT_EQ(Runs(), kBlockRun);
  EXPECT_EQ(late.Exchange(kReady), 200) << agent_->Stderr();
  EXPECT_EQ(agent_->Stderr().find(kFewWarning), std::string::npos) << agent_->Stderr();
}

// A hard limit of 1024 that the agent cannot raise: connections beyond what the limit leaves
// wait in the backlog, so a connection that was already open still gets its change made, and
// the waiting ones are served as others close.
TEST_F(Descriptors, ConnectionsBeyondTheLimitWaitWhileChangesGoOn) {
  Start({1024, 1024});
  EXPECT_NE(agent_->Stderr().find(kFewWarning), std::string::npos) << agent_->Stderr();
  Client early(port_);
  ASSERT_EQ(early.Exchange(kHealth), 200);

  Flood flood(port_, kFlood);
  std::size_t served = flood.Collect(kFlood, 2s);
  EXPECT_LT(served, kFlood);
  EXPECT_GT(served, kFlood / 2);

  EXPECT_EQ(early.Exchange(kBlock), 200) << agent_->Stderr();
  EXPECT_EQ(Runs(), kBlockRun);
  EXPECT_EQ(early.Exchange(kReady), 200) << agent_->Stderr();

  flood.CloseAnswered(kFlood - served + 10);
  EXPECT_EQ(flood.Collect(flood.Size(), 10s), flood.Size());
  EXPECT_EQ(flood.Answered(200), flood.Size());
}

}  // namespace
}  // namespace vyn::testing
