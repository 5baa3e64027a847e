// A body of tens of MiB is held against the body budget while it is read; what the agent makes
// of it afterwards is not counted there. A list of millions of short networks, kept as a string
// per network, took more than ten times its body, so a handful of such requests, all within the
// budget, could take gigabytes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "support/agent_process.hpp"

namespace vyn::testing {
namespace {

const std::string kKey = "body-memory-key";

// Takes every change whole from its standard input; "change.sleep" holds seconds a change
// takes, and "change.started" tells that one is under way.
constexpr const char* kFakeNft = R"SH(#!/bin/sh
[ "$2" = "-t" ] && { echo '{"nftables": []}'; exit 0; }
dir=$(dirname "$0")
if [ "$1" = "-j" ]; then echo '{"nftables":[{"metainfo":{}}]}'; exit 0; fi
if [ "$1" = "-f" ]; then cat >/dev/null; fi
touch "$dir/change.started"
if [ -f "$dir/change.sleep" ]; then sleep "$(cat "$dir/change.sleep")" </dev/null >/dev/null 2>&1; fi
)SH";

long statusKiB(pid_t pid, const std::string& field) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  std::size_t at = status.find("\n" + field + ":");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + field.size() + 2);
}

// One request on a connection of its own; the whole answer, or what came before a failure.
std::string exchange(int port, const std::string& head, const std::string& body) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval timeout{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string request =
        head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    for (std::size_t off = 0; off < request.size();) {
      ssize_t n = send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    char buf[1 << 16];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) {
      answer.append(buf, static_cast<std::size_t>(n));
      std::size_t headEnd = answer.find("\r\n\r\n");
      std::size_t length = answer.find("\r\nContent-Length: ");
      if (headEnd != std::string::npos && length < headEnd &&
          answer.size() >= headEnd + 4 + std::strtoull(answer.c_str() + length + 18, nullptr, 10)) {
        break;
      }
    }
  }
  close(fd);
  return answer;
}

std::string head(const std::string& method, const std::string& path, bool conditional) {
  return method + " " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kKey + "\r\n" +
         (conditional ? "If-Match: *\r\n" : "");
}

std::string bodyOf(const std::string& answer) {
  std::size_t headEnd = answer.find("\r\n\r\n");
  return headEnd == std::string::npos ? "" : answer.substr(headEnd + 4);
}

// The shortest networks of both families, alternating: the most texts a body can carry, and
// both sets to change.
struct ShortNetworks {
  static constexpr std::string_view kPair = R"("0.0.0.0/0","::/0")";
  std::size_t pairs;

  // With members after the list, such as a timeout.
  std::string Body(const std::string& members) const {
    std::string body = R"({"cidrs":[)";
    body.reserve(pairs * (kPair.size() + 1) + 16);
    for (std::size_t i = 0; i < pairs; ++i) (body += kPair) += ',';
    body.back() = ']';
    return body + members + "}";
  }
  // The change's answer: the networks of the IPv4 set first.
  std::string Blocked() const {
    std::string answer = R"({"success":true,"blocked":[)";
    answer.reserve(pairs * (kPair.size() + 1) + 64);
    for (std::size_t i = 0; i < pairs; ++i) answer += R"("0.0.0.0/0",)";
    for (std::size_t i = 0; i < pairs; ++i) answer += R"("::/0",)";
    answer.back() = ']';
    return answer + R"(,"message":"SMTP blocked"})";
  }
  std::string Synced() const {
    return R"({"success":true,"ipv4_count":)" + std::to_string(pairs) + R"(,"ipv6_count":)" +
           std::to_string(pairs) + R"(,"message":"SMTP blocked set synced"})";
  }
};

const ShortNetworks kNetworks{(60u << 20) / (ShortNetworks::kPair.size() + 1)};

struct Case {
  std::string name;
  std::string method, path;
  bool behindASlowChange;  // waits for the lock of conditional changes, then runs
  // More members of the body. A timeout follows every network in nft's script, which then
  // takes three times the body.
  std::string members = "";
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// One case a test of its own: each takes tens of seconds under the sanitizers.
class BodyMemory : public ::testing::TestWithParam<Case> {};

TEST_P(BodyMemory, ALargeListOfShortNetworksStaysWithinThreeTimesItsBody) {
  const Case& c = GetParam();
  const std::string body = kNetworks.Body(c.members);
  ASSERT_LT(body.size(), 64u << 20);  // the request body limit
  const std::string dir = FakeNftDir(kFakeNft);
  const int port = FreePort();
  // Freed memory goes back at once rather than into AddressSanitizer's quarantine, which would
  // count every buffer the request ever had.
  AgentProcess agent({{"API_KEY", kKey},
                      {"API_HOST", "127.0.0.1"},
                      {"API_PORT", std::to_string(port)},
                      {"PATH", dir + ":/usr/bin:/bin"},
                      {"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1:quarantine_size_mb=0"}});
  ASSERT_TRUE(agent.WaitForStderr("starting on")) << agent.Stderr();
  // The first request also makes the agent's threads and buffers of every request, which
  // are not what is measured. "starting on" may come just before the port takes connections.
  const std::string small = R"({"cidrs":["192.0.2.0/24"]})";
  std::string first;
  for (int i = 0; i < 200 && first.empty(); ++i) {
    if (i > 0) std::this_thread::sleep_for(10ms);
    first = exchange(port, head("POST", "/api/smtp/block", false), small);
  }
  ASSERT_EQ(bodyOf(first),
            R"({"success":true,"blocked":["192.0.2.0/24"],"message":"SMTP blocked"})");
  const long idle = statusKiB(agent.Pid(), "VmRSS");

  std::future<std::string> ahead;
  if (c.behindASlowChange) {
    std::filesystem::remove(dir + "/change.started");
    WriteFile(dir + "/change.sleep", "2");
    ahead = std::async(std::launch::async, [&] {
      return exchange(port, head("POST", "/api/smtp/block", true), small);
    });
    for (int i = 0; i < 500 && !std::filesystem::exists(dir + "/change.started"); ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }
  const std::string answer = exchange(port, head(c.method, c.path, c.behindASlowChange), body);
  const long peak = statusKiB(agent.Pid(), "VmHWM");

  const std::string want = c.method == "PUT" ? kNetworks.Synced() : kNetworks.Blocked();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer.substr(0, 300);
  EXPECT_TRUE(bodyOf(answer) == want)
      << "an answer of " << bodyOf(answer).size() << " bytes instead of " << want.size() << ": "
      << bodyOf(answer).substr(0, 300);
  if (ahead.valid()) {
    EXPECT_TRUE(ahead.get().starts_with("HTTP/1.1 200 "));
  }
  EXPECT_LT(peak - idle, static_cast<long>(3 * body.size() / 1024))
      << "VmRSS " << idle << " KiB idle, a peak of " << peak << " KiB for a body of "
      << body.size() / 1024 << " KiB";
}

INSTANTIATE_TEST_SUITE_P(
    Changes, BodyMemory,
    ::testing::Values(
        Case{"Replacement", "PUT", "/api/smtp/blocked", false},
        Case{"ReplacementThatExpires", "PUT", "/api/smtp/blocked", false, R"(,"timeout":31536000)"},
        Case{"Addition", "POST", "/api/smtp/block", false},
        Case{"ConditionalReplacementBehindASlowChange", "PUT", "/api/smtp/blocked", true}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace vyn::testing
