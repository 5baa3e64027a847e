#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include "http/bounds.hpp"
#include "support/agent_process.hpp"

namespace vyn::testing {
namespace {

using SteadyClock = std::chrono::steady_clock;

const std::string kKey = "hostile-client-key";
const std::string kAuthLine = "Authorization: Bearer " + kKey + "\r\n";
const std::string kBlockBody = R"({"cidrs":["192.0.2.0/24"]})";
const std::string kBlocked =
    R"({"success":true,"blocked":["192.0.2.0/24"],"message":"SMTP blocked"})";

// A stand-in nft steered by files in its own directory: "list.sleep" and "change.sleep" hold
// seconds to wait, "list.pids" tells which listings ran, and the "*.finished" markers show
// which runs were allowed to complete. The sleeps get fds of their own so that a script killed
// mid-sleep leaves nothing holding the agent's pipe.
constexpr const char* kFakeNft = R"SH(#!/bin/sh
# The agent's readiness check at start is no part of what the test looks at.
[ "$2" = "-t" ] && { echo '{"nftables": []}'; exit 0; }
dir=$(dirname "$0")
if [ "$1" = "-j" ]; then
  echo $$ >> "$dir/list.pids"
  if [ -f "$dir/list.sleep" ]; then sleep "$(cat "$dir/list.sleep")" </dev/null >/dev/null 2>&1; fi
  if [ -f "$dir/$6.json" ]; then cat "$dir/$6.json"; else echo '{"nftables":[{"metainfo":{}}]}'; fi
  touch "$dir/list.finished"
else
  if [ "$1" = "-f" ]; then cat >/dev/null; fi
  if [ -f "$dir/change.sleep" ]; then sleep "$(cat "$dir/change.sleep")" </dev/null >/dev/null 2>&1; fi
  touch "$dir/change.finished"
fi
)SH";

// ECDHE-RSA suites need an RSA key, so every TLS agent here gets one.
void makeRsaCert(const std::string& dir) {
  std::string out;
  int rc = RunCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                       "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1",
                       "-keyout", dir + "/key.pem", "-out", dir + "/cert.pem"},
                      &out);
  EXPECT_EQ(rc, 0) << out;
}

// One agent of the test's own, with its own fake nft, on plain HTTP or on TLS (HTTP/1.1 and
// HTTP/2 by ALPN).
class Agent {
 public:
  explicit Agent(bool tls = false, Env env = {})
      : tls_(tls), dir_(FakeNftDir(kFakeNft)), port_(FreePort()) {
    env["API_KEY"] = kKey;
    env["API_HOST"] = "127.0.0.1";
    env["PATH"] = dir_ + ":/usr/bin:/bin";
    if (tls) {
      makeRsaCert(dir_);
      env["TLS_CERT_FILE"] = dir_ + "/cert.pem";
      env["TLS_KEY_FILE"] = dir_ + "/key.pem";
      env["TLS_PORT"] = std::to_string(port_);
    } else {
      env["API_PORT"] = std::to_string(port_);
    }
    process_ = std::make_unique<AgentProcess>(env);
    bool up = process_->WaitForStderr("starting on");
    for (int i = 0; up && i < 200 && Call({}, "/api/health").status != 200; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(up) << process_->Stderr();
  }

  std::string Url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string File(const std::string& name) const { return dir_ + "/" + name; }
  int Port() const { return port_; }
  AgentProcess& Process() { return *process_; }

  CurlResult Call(std::vector<std::string> args, const std::string& path) const {
    if (tls_) args.push_back("-k");
    args.push_back(Url(path));
    return Curl(args);
  }
  CurlResult Block(std::vector<std::string> args = {}) const {
    args.insert(args.end(), {"-H", "Authorization: Bearer " + kKey, "--data-binary", kBlockBody});
    return Call(args, "/api/smtp/block");
  }

 private:
  bool tls_;
  std::string dir_;
  int port_;
  std::unique_ptr<AgentProcess> process_;
};

// The length of the first whole answer in the bytes, 0 while it is incomplete. The agent always
// frames its answers by Content-Length.
std::size_t answerLength(const std::string& s) {
  std::size_t headEnd = s.find("\r\n\r\n");
  if (headEnd == std::string::npos) return 0;
  std::size_t bodyLength = 0;
  const std::string field = "\r\nContent-Length: ";
  std::size_t at = s.find(field);
  if (at != std::string::npos && at < headEnd) {
    bodyLength = std::strtoull(s.c_str() + at + field.size(), nullptr, 10);
  }
  std::size_t total = headEnd + 4 + bodyLength;
  return s.size() >= total ? total : 0;
}

int statusOf(const std::string& answer) {
  return answer.starts_with("HTTP/1.1 ") ? std::atoi(answer.c_str() + 9) : 0;
}

std::string bodyOf(const std::string& answer) {
  std::size_t headEnd = answer.find("\r\n\r\n");
  return headEnd == std::string::npos ? "" : answer.substr(headEnd + 4);
}

std::size_t countOf(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t p = 0; (p = text.find(needle, p)) != std::string::npos; p += needle.size()) ++n;
  return n;
}

// A client socket driven byte by byte, for what curl would never send.
class RawConn {
 public:
  explicit RawConn(int port) : fd_(ConnectLoopback(port)), closed_(fd_ < 0) {}
  ~RawConn() {
    if (fd_ >= 0) close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  int Fd() const { return fd_; }

  bool Send(const std::string& bytes) {
    for (std::size_t off = 0; off < bytes.size();) {
      ssize_t n = send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  // One whole answer, or what came of it before the time ran out or the peer closed.
  std::string ReadAnswer(std::chrono::milliseconds timeout) {
    auto end = SteadyClock::now() + timeout;
    while (answerLength(in_) == 0 && readSome(end)) {
    }
    std::size_t n = answerLength(in_);
    if (n == 0) n = in_.size();
    std::string answer = in_.substr(0, n);
    in_.erase(0, n);
    return answer;
  }

  // Everything until the peer closes; false when it is still open when the time runs out.
  bool ReadToClose(std::string* out, std::chrono::milliseconds timeout) {
    auto end = SteadyClock::now() + timeout;
    while (readSome(end)) {
    }
    *out = std::move(in_);
    in_.clear();
    return closed_;
  }

  // Takes what has arrived; false once the peer has closed (a reset counts) or the time is up.
  bool readSome(SteadyClock::time_point end) {
    if (closed_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

 private:
  int fd_;
  std::string in_;
  bool closed_ = false;
};

// A body made of an opening text, filler and a closing text, so that tens of MiB need no
// buffer of their own.
struct Payload {
  std::string prefix;
  std::size_t fill = 0;
  std::string suffix;

  std::size_t Size() const { return prefix.size() + fill + suffix.size(); }
  std::string Slice(std::size_t off, std::size_t n) const {
    std::size_t end = std::min(off + n, Size());
    std::string out;
    auto take = [&](std::size_t base, std::size_t len, auto append) {
      std::size_t from = std::max(off, base), to = std::min(end, base + len);
      if (from < to) append(from - base, to - from);
    };
    take(0, prefix.size(), [&](std::size_t at, std::size_t k) { out += prefix.substr(at, k); });
    take(prefix.size(), fill, [&](std::size_t, std::size_t k) { out.append(k, 'x'); });
    take(prefix.size() + fill, suffix.size(),
         [&](std::size_t at, std::size_t k) { out += suffix.substr(at, k); });
    return out;
  }
};

// A JSON block request padded to exactly size bytes.
Payload paddedBlock(std::size_t size) {
  Payload p{R"({"cidrs":["192.0.2.0/24"],"pad":")", 0, R"("})"};
  p.fill = size - p.prefix.size() - p.suffix.size();
  return p;
}

std::string chunked(const std::string& data, std::size_t chunk) {
  std::ostringstream out;
  for (std::size_t off = 0; off < data.size(); off += chunk) {
    std::size_t n = std::min(chunk, data.size() - off);
    out << std::hex << n << "\r\n" << data.substr(off, n) << "\r\n";
  }
  out << "0\r\n\r\n";
  return out.str();
}

struct Streamed {
  std::string answer;
  bool answered = false;
  std::size_t sentBeforeAnswer = 0;  // body bytes sent when the whole answer was in
  SteadyClock::duration answerAfter{};
  bool closed = false;  // the agent ended the connection after answering
};

// Sends the head, then the body `chunk` bytes at a time with `gap` between sends, reading all
// the while as a real client would; sending stops once an answer is in, and the agent then
// has closeWait to close the connection.
Streamed streamRequest(int port, const std::string& head, const Payload& body, std::size_t chunk,
                       std::chrono::milliseconds gap, std::chrono::milliseconds closeWait = 0ms) {
  Streamed r;
  RawConn conn(port);
  if (!conn.Send(head)) return r;
  fcntl(conn.Fd(), F_SETFL, fcntl(conn.Fd(), F_GETFL) | O_NONBLOCK);
  auto start = SteadyClock::now();
  auto nextSend = start;
  auto giveUp = start + 30s;
  std::size_t sent = 0;
  bool sending = true;
  while (SteadyClock::now() < giveUp) {
    auto now = SteadyClock::now();
    short events = POLLIN;
    int waitMs = 100;
    if (sending && sent < body.Size()) {
      if (now >= nextSend) {
        events |= POLLOUT;
      } else {
        waitMs = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(nextSend - now).count() + 1);
      }
    }
    pollfd p{conn.Fd(), events, 0};
    if (poll(&p, 1, waitMs) < 0) break;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      ssize_t n = recv(conn.Fd(), buf, sizeof buf, 0);
      if (n > 0) {
        r.answer.append(buf, static_cast<std::size_t>(n));
        if (!r.answered && answerLength(r.answer) > 0) {
          r.answered = true;
          r.sentBeforeAnswer = sent;
          r.answerAfter = SteadyClock::now() - start;
          sending = false;
          giveUp = SteadyClock::now() + closeWait;
        }
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        r.closed = r.answered;
        break;
      }
    }
    if (p.revents & POLLOUT) {
      std::string piece = body.Slice(sent, chunk);
      ssize_t n = send(conn.Fd(), piece.data(), piece.size(), MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        nextSend = SteadyClock::now() + gap;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        sending = false;  // refused; the answer may still be on its way
      }
    }
  }
  return r;
}

long rssKiB(pid_t pid) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  std::size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

std::vector<pid_t> pidsIn(const std::string& file) {
  std::vector<pid_t> pids;
  std::istringstream in(ReadFile(file));
  for (pid_t p; in >> p;) pids.push_back(p);
  return pids;
}

bool alive(pid_t pid) { return kill(pid, 0) == 0; }

// The process state letter, for failure messages: "Z" is a child the agent killed but never
// reaped.
std::string procState(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::size_t paren = stat.rfind(") ");
  return paren == std::string::npos ? "gone" : stat.substr(paren + 2, 1);
}

double secondsSince(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// A server that takes the framing leniently (no body for an unknown coding, the first of two
// lengths, chunked decoded once when it is named twice) reads the body as a request of its own:
// it answers twice, and the hidden request runs unseen by any proxy in front of the agent that
// framed the bytes differently.
TEST(HostileClient, SmuggledRequestBehindAmbiguousFramingIsNeverServed) {
  Agent agent;
  const std::string smuggled =
      "GET /api/smtp/blocked?smuggled HTTP/1.1\r\nHost: x\r\n" + kAuthLine + "\r\n";
  // The inner framing that a server decoding only once would leave in the stream.
  const std::string inner = chunked(kBlockBody, 7) + smuggled;
  struct Row {
    std::string framing;
    int status;
    std::string body;
    std::string version = "HTTP/1.1";
  };
  const Row rows[] = {
      {"Transfer-Encoding: gzip\r\n", 400, smuggled},
      {"Transfer-Encoding: xchunked\r\n", 400, smuggled},
      {"Transfer-Encoding: chunked, identity\r\n", 400, smuggled},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", 400, smuggled},
      {"Content-Length: 0\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n", 400,
       smuggled},
      {"Transfer-Encoding: chunked, chunked\r\n", 400, chunked(inner, 16)},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400, chunked(inner, 16)},
      {"Transfer-Encoding: chunked, gzip, chunked\r\n", 400, chunked(inner, 16)},
      {"Transfer-Encoding: chunked,\r\n", 400, inner},
      {"Transfer-Encoding: , chunked\r\n", 400, inner},
      {"Transfer-Encoding: chunked\r\n", 400, inner, "HTTP/1.0"},
      {"Transfer-Encoding: gzip, chunked\r\n", 501, chunked(inner, 16)},
  };
  for (const auto& row : rows) {
    RawConn conn(agent.Port());
    conn.Send("POST /api/smtp/block " + row.version + "\r\nHost: x\r\n" + kAuthLine + row.framing +
              "\r\n" + row.body);
    std::string reply;
    EXPECT_TRUE(conn.ReadToClose(&reply, 5s)) << row.framing << reply;
    EXPECT_EQ(reply.substr(0, 12), row.version + " " + std::to_string(row.status))
        << row.framing << reply;
    EXPECT_EQ(countOf(reply, "HTTP/1."), 1u) << row.framing << reply;
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(agent.Process().Stdout().find("smuggled"), std::string::npos)
      << agent.Process().Stdout();
  EXPECT_FALSE(std::filesystem::exists(agent.File("list.pids")));

  // Proper chunked framing is read to its end: the request after it is a real one.
  RawConn conn(agent.Port());
  conn.Send("POST /api/smtp/block HTTP/1.1\r\nHost: x\r\n" + kAuthLine +
            "Transfer-Encoding: chunked\r\n\r\n" + chunked(kBlockBody, 7) +
            "GET /api/smtp/blocked?pipelined HTTP/1.1\r\nHost: x\r\n" + kAuthLine + "\r\n");
  std::string first = conn.ReadAnswer(5s);
  EXPECT_EQ(statusOf(first), 200) << first;
  EXPECT_EQ(bodyOf(first), kBlocked);
  std::string second = conn.ReadAnswer(5s);
  EXPECT_EQ(statusOf(second), 200) << second;
  EXPECT_EQ(bodyOf(second), R"({"success":true,"cidrs":null})");
  EXPECT_TRUE(agent.Process().WaitForStdout("pipelined"));
}

// The head of a request exactly size bytes long, padded in one field.
std::string headOfSize(std::size_t size) {
  std::string head = "GET /api/health HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  const std::string end = "\r\n\r\n";
  return head + std::string(size - head.size() - end.size(), 'p') + end;
}

// A server that takes whatever Host it is given (none, two, or one with user information) lets
// a client aim its redirects and host checks elsewhere; one that counts only parts of the head
// against its limit holds more than it says; one that refuses the empty line clients may send
// after a body breaks them; one that serves any version serves requests it cannot read right.
TEST(HostileClient, HeadRules) {
  Agent agent;
  const std::string get = "GET /api/health ";
  struct Row {
    std::string label, bytes;
    int status;
    bool closes;
  };
  const Row rows[] = {
      {"no Host", get + "HTTP/1.1\r\n\r\n", 400, true},
      {"two Hosts", get + "HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, true},
      {"user information", get + "HTTP/1.1\r\nHost: name@evil.example\r\n\r\n", 400, true},
      {"a path in Host", get + "HTTP/1.1\r\nHost: evil.example/x\r\n\r\n", 400, true},
      {"unclosed literal", get + "HTTP/1.1\r\nHost: [::1\r\n\r\n", 400, true},
      {"port not a number", get + "HTTP/1.1\r\nHost: a:8x\r\n\r\n", 400, true},
      {"absolute form with user information",
       "GET http://name@evil.example/api/health HTTP/1.1\r\nHost: x\r\n\r\n", 400, true},
      {"IPv6 literal and port", get + "HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", 200, false},
      {"name and port", get + "HTTP/1.1\r\nHost: agent.example.org:8080\r\n\r\n", 200, false},
      {"absolute form", "GET http://agent.example.org/api/health HTTP/1.1\r\nHost: x\r\n\r\n", 200,
       false},
      {"HTTP/1.0 without Host", get + "HTTP/1.0\r\n\r\n", 200, true},
      {"one empty line first", "\r\n" + get + "HTTP/1.1\r\nHost: x\r\n\r\n", 200, false},
      {"two empty lines first", "\r\n\r\n" + get + "HTTP/1.1\r\nHost: x\r\n\r\n", 400, true},
      {"HTTP/1.2", get + "HTTP/1.2\r\nHost: x\r\n\r\n", 200, false},
      {"HTTP/2.0", get + "HTTP/2.0\r\nHost: x\r\n\r\n", 505, true},
      {"HTTP/3.1", get + "HTTP/3.1\r\nHost: x\r\n\r\n", 505, true},
      {"head at the limit", headOfSize(http::kHeaderSectionLimit), 200, false},
      {"head one byte over", headOfSize(http::kHeaderSectionLimit + 1), 431, true},
  };
  for (const auto& row : rows) {
    RawConn conn(agent.Port());
    conn.Send(row.bytes);
    std::string answer = conn.ReadAnswer(5s);
    EXPECT_EQ(answer.substr(0, 12),
              (row.bytes.find(" HTTP/1.0\r\n") != std::string::npos ? "HTTP/1.0 " : "HTTP/1.1 ") +
                  std::to_string(row.status))
        << row.label << "\n"
        << answer;
    if (row.closes) {
      std::string rest;
      EXPECT_TRUE(conn.ReadToClose(&rest, 5s)) << row.label;
      EXPECT_EQ(rest, "") << row.label;
    } else {
      conn.Send("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n");
      std::string next = conn.ReadAnswer(5s);
      EXPECT_EQ(statusOf(next), 200) << row.label << "\n" << next;
    }
  }
}

// A chunked body framed in chunks with the given extensions and trailer section.
std::string chunkedWith(const std::string& data, std::size_t chunk, const std::string& extension,
                        const std::string& trailers) {
  std::ostringstream out;
  for (std::size_t off = 0; off < data.size(); off += chunk) {
    std::size_t n = std::min(chunk, data.size() - off);
    out << std::hex << n << extension << "\r\n" << data.substr(off, n) << "\r\n";
  }
  out << "0\r\n" << trailers << "\r\n";
  return out.str();
}

// A trailer section of exactly size bytes, its final empty line included, in lines of at most
// line bytes.
std::string trailersOfSize(std::size_t size, std::size_t line) {
  std::string out;
  std::size_t left = size - 2;
  for (int i = 0; left > 0; ++i) {
    std::string name = "X-T" + std::to_string(i) + ": ";
    std::size_t pad = std::min(line, left) - name.size() - 2;
    out += name + std::string(pad, 't') + "\r\n";
    left -= name.size() + pad + 2;
  }
  return out;
}

// A server that holds chunk extensions and trailer fields without a bound lets a client with a
// key make it buffer any amount of metadata that nothing reads.
TEST(HostileClient, ChunkMetadataIsBounded) {
  Agent agent;
  const std::string head = "POST /api/smtp/block HTTP/1.1\r\nHost: x\r\n" + kAuthLine +
                           "Transfer-Encoding: chunked\r\n\r\n";
  // kBlockBody in 27 chunks of one byte: the extensions' budget shared among them.
  auto spread = [](std::size_t total) {
    std::size_t chunks = kBlockBody.size();
    std::size_t each = total / chunks;
    return std::string(";e=") + std::string(each - 3, 'e');
  };
  const std::size_t perChunkAtBudget = http::kChunkExtensionBudget / kBlockBody.size();
  struct Row {
    std::string label, body;
    int status;
  };
  const Row rows[] = {
      {"extensions within the budget",
       chunkedWith(kBlockBody, 1, spread(perChunkAtBudget * kBlockBody.size()), ""), 200},
      {"extensions over the budget, spread",
       chunkedWith(kBlockBody, 1, spread((perChunkAtBudget + 1) * kBlockBody.size()), ""), 400},
      {"one long extension", chunkedWith(kBlockBody, 64, ";" + std::string(1 << 20, 'e'), ""), 400},
      {"a long chunk size", std::string(1 << 20, '0') + "1b\r\n" + kBlockBody + "\r\n0\r\n\r\n",
       400},
      {"trailers at the limit",
       chunkedWith(kBlockBody, 64, "", trailersOfSize(http::kHeaderSectionLimit, 4096)), 200},
      {"trailers one byte over",
       chunkedWith(kBlockBody, 64, "", trailersOfSize(http::kHeaderSectionLimit + 1, 4096)), 431},
      {"4,000 trailer lines", chunkedWith(kBlockBody, 64, "", trailersOfSize(4000 * 4096, 4096)),
       431},
      {"one 1 MiB trailer", chunkedWith(kBlockBody, 64, "", trailersOfSize(1 << 20, 1 << 20)), 431},
  };
  for (const auto& row : rows) {
    Streamed r = streamRequest(agent.Port(), head, Payload{row.body}, 16 << 10, 1ms, 3s);
    EXPECT_EQ(statusOf(r.answer), row.status) << row.label << "\n" << r.answer.substr(0, 300);
    if (row.status == 200) {
      EXPECT_EQ(bodyOf(r.answer), kBlocked) << row.label;
    } else {
      EXPECT_TRUE(r.closed) << row.label;
      EXPECT_LT(r.sentBeforeAnswer, std::max<std::size_t>(row.body.size() / 2, 64 << 10))
          << row.label;
    }
  }
}

// A server that reads a body before looking at the key lets anyone without one make it buffer
// 60 MiB per connection: the answer comes only once the whole body is in, and memory grows by
// the sum of the bodies.
TEST(HostileClient, UnkeyedHugeBodiesAreRefusedUnread) {
  Agent agent;
  constexpr std::size_t kBody = 60u << 20;
  constexpr int kClients = 4;
  const std::string head =
      "POST /api/smtp/block HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) +
      "\r\n\r\n";
  pid_t pid = agent.Process().Pid();
  long before = rssKiB(pid);
  std::atomic<bool> done{false};
  std::atomic<long> peak{before};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), rssKiB(pid));
      std::this_thread::sleep_for(10ms);
    }
  });
  std::vector<std::future<Streamed>> clients;
  for (int i = 0; i < kClients; ++i) {
    // 64 KiB every 5 ms: the whole body would take about 5 s to send.
    clients.push_back(std::async(std::launch::async, [&] {
      return streamRequest(agent.Port(), head, Payload{"", kBody, ""}, 64 << 10, 5ms, 3s);
    }));
  }
  for (auto& c : clients) {
    Streamed r = c.get();
    EXPECT_TRUE(r.answered);
    EXPECT_EQ(statusOf(r.answer), 401) << r.answer;
    EXPECT_EQ(bodyOf(r.answer), R"({"error":"Authorization header required","success":false})");
    EXPECT_LT(r.answerAfter, 2s);
    EXPECT_LT(r.sentBeforeAnswer, kBody);
    EXPECT_TRUE(r.closed);
  }
  done = true;
  sampler.join();
  EXPECT_LT(peak - before, 64 << 10)
      << "VmRSS from " << before << " KiB to a peak of " << peak << " KiB";
}

// A server that closes after refusing, or that leaves the refused body unread, breaks a
// keep-alive client: its next request is lost or parsed from the middle of the old body.
TEST(HostileClient, UnkeyedSmallBodyLeavesTheConnectionUsable) {
  Agent agent;
  const std::string head = "POST /api/smtp/block HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n";
  for (bool bodyAfterAnswer : {false, true}) {
    RawConn conn(agent.Port());
    conn.Send(bodyAfterAnswer ? head : head + "hello");
    std::string refused = conn.ReadAnswer(5s);
    EXPECT_EQ(statusOf(refused), 401) << refused;
    EXPECT_EQ(refused.find("Connection: close"), std::string::npos) << refused;
    conn.Send(std::string(bodyAfterAnswer ? "hello" : "") +
              "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string next = conn.ReadAnswer(5s);
    EXPECT_EQ(statusOf(next), 200) << bodyAfterAnswer << next;
  }
}

// A server that waits for a body it will refuse anyway holds the connection (and, with the
// body read, its memory) for nothing.
TEST(HostileClient, BodyOverTheLimitIsRefusedAtOnce) {
  Agent agent;
  for (const std::string& auth : {std::string(), kAuthLine}) {
    RawConn conn(agent.Port());
    auto start = SteadyClock::now();
    conn.Send("POST /api/smtp/block HTTP/1.1\r\nHost: x\r\n" + auth +
              "Content-Length: 67108865\r\n\r\n");
    std::string answer = conn.ReadAnswer(5s);
    EXPECT_LT(secondsSince(start), 1.0);
    EXPECT_EQ(statusOf(answer), 413) << answer;
    EXPECT_EQ(bodyOf(answer), R"({"success":false,"error":"request body too large"})");
  }
}

// Without a budget shared by all connections, enough clients each sending a body just under
// the per-request limit exhaust the agent's memory; with VYN_BODY_MEMORY=1 a 2 MiB body must
// be turned away, and the budget must come back once a body is done with.
TEST(HostileClient, BodiesBeyondTheSharedBudgetGet503) {
  Agent agent(false, {{"VYN_BODY_MEMORY", "1"}});
  const std::string post = "POST /api/smtp/block HTTP/1.1\r\nHost: x\r\n" + kAuthLine;
  auto sized = [&](std::size_t n) {
    return post + "Content-Length: " + std::to_string(n) + "\r\n\r\n";
  };
  auto big = paddedBlock(2u << 20);
  std::string bigChunked = chunked(big.Slice(0, big.Size()), 64 << 10);
  struct Row {
    std::string label, head;
    Payload body;
    int status;
  };
  const Row rows[] = {
      // More than the whole budget: no wait would ever let it in.
      {"2 MiB declared", sized(big.Size()), big, 413},
      {"2 MiB chunked", post + "Transfer-Encoding: chunked\r\n\r\n", Payload{bigChunked}, 413},
      // Three in a row: together more than the budget, so each must give its share back (two
      // fit at once, so an answer read a moment before its share is given back changes nothing).
      {"400 KiB", sized(400u << 10), paddedBlock(400u << 10), 200},
      {"400 KiB again", sized(400u << 10), paddedBlock(400u << 10), 200},
      {"400 KiB a third time", sized(400u << 10), paddedBlock(400u << 10), 200},
      {"small", sized(kBlockBody.size()), Payload{kBlockBody}, 200},
  };
  for (const auto& row : rows) {
    Streamed r = streamRequest(agent.Port(), row.head, row.body, 64 << 10, 0ms);
    EXPECT_EQ(statusOf(r.answer), row.status) << row.label << "\n" << r.answer.substr(0, 300);
    std::string body = bodyOf(r.answer);
    if (row.status == 413) {
      EXPECT_EQ(body, R"({"success":false,"error":"request body too large"})") << row.label;
    } else {
      EXPECT_EQ(body, kBlocked) << row.label;
    }
  }

  // A body that fits the budget but not beside one already held waits for nothing: 503, try
  // again. The 100 Continue comes once the other body's share is taken.
  RawConn holder(agent.Port());
  holder.Send(post + "Expect: 100-continue\r\nContent-Length: " + std::to_string(768u << 10) +
              "\r\n\r\n");
  ASSERT_EQ(statusOf(holder.ReadAnswer(5s)), 100);
  auto half = paddedBlock(512u << 10);
  Streamed busy = streamRequest(agent.Port(), sized(half.Size()), half, 64 << 10, 0ms);
  EXPECT_EQ(statusOf(busy.answer), 503) << busy.answer.substr(0, 300);
  EXPECT_EQ(
      bodyOf(busy.answer),
      R"({"success":false,"error":"server busy: too many request bodies in memory, try again later"})");
}

// A server that lets a listing run on after its client has gone keeps an nft process per
// abandoned request; a client that asks and hangs up in a loop piles them up.
TEST(HostileClient, ListingWhoseClientLeftIsStopped) {
  Agent plain, tls(true);
  for (Agent* a : {&plain, &tls}) WriteFile(a->File("list.sleep"), "5");
  const std::string auth = "Authorization: Bearer " + kKey;
  struct Row {
    std::string label;
    Agent* agent;
    std::vector<std::string> argv;
  };
  const Row rows[] = {
      {"HTTP/1.1",
       &plain,
       {"curl", "-s", "-o", "/dev/null", "--max-time", "0.5", "-H", auth,
        plain.Url("/api/smtp/blocked")}},
      {"HTTP/1.1 over TLS",
       &tls,
       {"curl", "-s", "-k", "--http1.1", "-o", "/dev/null", "--max-time", "0.5", "-H", auth,
        tls.Url("/api/smtp/blocked")}},
      {"HTTP/2",
       &tls,
       {"nghttp", "-n", "-t", "500ms", "-H", "authorization: Bearer " + kKey,
        tls.Url("/api/smtp/blocked")}},
  };
  auto lastStart = SteadyClock::now();
  for (const auto& row : rows) {
    std::filesystem::remove(row.agent->File("list.pids"));
    lastStart = SteadyClock::now();
    std::string out;
    RunCommand(row.argv, &out);
    auto gaveUp = SteadyClock::now();
    std::vector<pid_t> pids = pidsIn(row.agent->File("list.pids"));
    ASSERT_FALSE(pids.empty()) << row.label << ": the listing never started\n" << out;
    auto stillRunning = [&] { return std::any_of(pids.begin(), pids.end(), alive); };
    while (stillRunning() && SteadyClock::now() < gaveUp + 1500ms) {
      std::this_thread::sleep_for(20ms);
    }
    for (pid_t p : pids) {
      EXPECT_FALSE(alive(p)) << row.label << ": nft " << p << " (state " << procState(p)
                             << ") still there 1.5 s after the client left";
    }
  }
  std::this_thread::sleep_until(lastStart + 5500ms);
  for (Agent* a : {&plain, &tls}) {
    EXPECT_FALSE(std::filesystem::exists(a->File("list.finished")));
    EXPECT_EQ(a->Call({}, "/api/health").status, 200);
  }
}

// A server that stops every handler whose client leaves would kill nft in the middle of a
// change, and the client, which cannot know, would have to guess what the sets hold.
TEST(HostileClient, ChangeWhoseClientLeftIsFinished) {
  Agent plain, tls(true);
  std::string bodyFile = TempDir() + "/body.json";
  WriteFile(bodyFile, kBlockBody);
  struct Row {
    std::string label;
    Agent* agent;
    std::vector<std::string> argv;
  };
  const Row rows[] = {
      {"HTTP/1.1",
       &plain,
       {"curl", "-s", "-o", "/dev/null", "--max-time", "0.5", "-H", "Authorization: Bearer " + kKey,
        "--data-binary", kBlockBody, plain.Url("/api/smtp/block")}},
      {"HTTP/2",
       &tls,
       {"nghttp", "-n", "-t", "500ms", "-H", "authorization: Bearer " + kKey, "-d", bodyFile,
        tls.Url("/api/smtp/block")}},
  };
  for (const auto& row : rows) {
    WriteFile(row.agent->File("change.sleep"), "2");
    std::string out;
    auto start = SteadyClock::now();
    RunCommand(row.argv, &out);
    EXPECT_LT(secondsSince(start), 1.5) << row.label << ": the client did not give up\n" << out;
    EXPECT_FALSE(std::filesystem::exists(row.agent->File("change.finished"))) << row.label;
    while (!std::filesystem::exists(row.agent->File("change.finished")) &&
           secondsSince(start) < 5) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(std::filesystem::exists(row.agent->File("change.finished"))) << row.label;
  }
}

// A server whose write timeout runs from the start of the request has used it up by the time
// a change that took 31 s is answered, and drops the answer: the client never learns that the
// change was made.
TEST(HostileClient, AnswerAfterASlowChangeStillArrives) {
  Agent plain, tls(true);
  for (Agent* a : {&plain, &tls}) WriteFile(a->File("change.sleep"), "31");
  struct Row {
    std::string label;
    const Agent* agent;
    std::vector<std::string> args;
  };
  const Row rows[] = {
      {"HTTP/1.1", &plain, {}},
      {"HTTP/1.1 over TLS", &tls, {"--http1.1"}},
      {"HTTP/2", &tls, {"--http2"}},
  };
  std::vector<std::future<CurlResult>> calls;
  for (const auto& row : rows) {
    calls.push_back(std::async(std::launch::async, [&row] {
      std::vector<std::string> args = row.args;
      args.insert(args.end(), {"--max-time", "60"});
      return row.agent->Block(args);
    }));
  }
  for (std::size_t i = 0; i < calls.size(); ++i) {
    CurlResult r = calls[i].get();
    EXPECT_EQ(r.status, 200) << rows[i].label << " curl exit " << r.exitCode;
    EXPECT_EQ(r.body, kBlocked) << rows[i].label;
  }
}

// A server that leaves the suites to the library accepts key exchange by static RSA, under
// which one stolen key decrypts every recorded session; one set up for old clients accepts
// TLS 1.1 as well.
TEST(HostileClient, TlsRefusesOldVersionsAndStaticKeyExchange) {
  Agent agent(true);
  struct Row {
    std::vector<std::string> args;
    std::string cipher;  // the suite agreed on, empty when the handshake must fail
  };
  const Row rows[] = {
      {{"-tls1_2", "-cipher", "AES128-SHA"}, ""},
      {{"-tls1_2", "-cipher", "AES256-GCM-SHA384"}, ""},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA"}, ""},
      // The client's own policy refuses TLS 1.1 unless the security level is lowered, and a
      // refusal by the client would prove nothing about the agent.
      {{"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, ""},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}, "ECDHE-RSA-AES128-GCM-SHA256"},
      {{"-tls1_3"}, "TLS_AES_256_GCM_SHA384"},
      // Finite-field groups cost the agent dozens of times an elliptic-curve exchange.
      {{"-tls1_3", "-groups", "ffdhe2048"}, ""},
      {{"-tls1_3", "-groups", "ffdhe8192"}, ""},
      {{"-tls1_3", "-groups", "X25519"}, "TLS_AES_256_GCM_SHA384"},
      {{"-tls1_3", "-groups", "P-256"}, "TLS_AES_256_GCM_SHA384"},
      {{"-tls1_3", "-groups", "P-384"}, "TLS_AES_256_GCM_SHA384"},
      {{"-tls1_2", "-groups", "P-384"}, "ECDHE-RSA-AES256-GCM-SHA384"},
  };
  for (const auto& row : rows) {
    std::vector<std::string> argv = {"openssl", "s_client", "-connect",
                                     "127.0.0.1:" + std::to_string(agent.Port())};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    std::string out;
    int rc = RunCommand(argv, &out, "");
    std::string label = row.args[0] + " " + (row.args.size() > 2 ? row.args[2] : "");
    if (row.cipher.empty()) {
      EXPECT_NE(rc, 0) << label << "\n" << out;
      EXPECT_NE(out.find("Cipher is (NONE)"), std::string::npos) << label << "\n" << out;
    } else {
      EXPECT_EQ(rc, 0) << label << "\n" << out;
      EXPECT_NE(out.find("Cipher is " + row.cipher), std::string::npos) << label << "\n" << out;
    }
  }
}

// A server that waits for flow-control credit without a deadline lets a client that never
// opens its window hold the stream, its answer and the connection for as long as it likes.
TEST(HostileClient, StreamThatNeverOpensItsWindowIsReset) {
  Agent agent(true);
  for (const std::string set : {"smtp_blocked_v4", "smtp_blocked_v6"}) {
    std::string elems;
    for (int i = 0; i < 20000; ++i) {
      if (i) elems += ',';
      char elem[40];
      if (set.ends_with("v4")) {
        std::snprintf(elem, sizeof elem, "\"10.0.%d.%d\"", i / 256, i % 256);
      } else {
        std::snprintf(elem, sizeof elem, "\"2001:db8::%x\"", i);
      }
      elems += elem;
    }
    WriteFile(agent.File(set + ".json"),
              R"({"nftables":[{"metainfo":{}},{"set":{"elem":[)" + elems + "]}}]}");
  }
  std::string out;
  auto start = SteadyClock::now();
  // -w 0: a stream window of 2^0-1 = 0 bytes, never raised.
  RunCommand({"nghttp", "-v", "-n", "-w", "0", "-t", "45s", "-H", "authorization: Bearer " + kKey,
              agent.Url("/api/smtp/blocked")},
             &out);
  double took = secondsSince(start);
  EXPECT_NE(out.find(":status: 200"), std::string::npos) << out;
  EXPECT_NE(out.find("recv RST_STREAM"), std::string::npos) << out;
  EXPECT_GT(took, 29.0);
  EXPECT_LT(took, 40.0);
  EXPECT_EQ(agent.Call({}, "/api/health").status, 200);
}

}  // namespace
}  // namespace vyn::testing
