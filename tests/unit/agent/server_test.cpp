#include "agent/server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "http/recovery.hpp"
#include "support/agent_process.hpp"

namespace vyn::agent {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using vyn::testing::RawExchange;

// Standard output and error of this process, redirected to files while a test runs.
class CapturedOutput {
 public:
  CapturedOutput() {
    dir_ = vyn::testing::TempDir();
    out_ = redirect(1, dir_ + "/out");
    err_ = redirect(2, dir_ + "/err");
  }
  ~CapturedOutput() {
    dup2(out_, 1);
    dup2(err_, 2);
    close(out_);
    close(err_);
  }
  std::string Out() const { return vyn::testing::ReadFile(dir_ + "/out"); }
  std::string Err() const { return vyn::testing::ReadFile(dir_ + "/err"); }

 private:
  static int redirect(int fd, const std::string& path) {
    int saved = dup(fd);
    int f = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(f, fd);
    close(f);
    return saved;
  }
  std::string dir_;
  int out_ = -1, err_ = -1;
};

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// A server on loopback with short timings and a few routes of the test's own.
class RunningServer {
 public:
  explicit RunningServer(ServerTiming timing, std::string certDir = "",
                         std::shared_ptr<const TimeSource> clock = nullptr) {
    cfg_.APIHost = "127.0.0.1";
    cfg_.APIPort = vyn::testing::FreePort();
    if (!certDir.empty()) {
      cfg_.TLSCertFile = certDir + "/cert.pem";
      cfg_.TLSKeyFile = certDir + "/key.pem";
      cfg_.TLSPort = cfg_.APIPort;
      cfg_.CertsDir = certDir + "/certs";
    }
    cfg_.APIKey = "k";
    cfg_.CertsDir = "./certs";
    cfg_.AgentName = "vyn-firewall-agent";
    cfg_.AgentVersion = "0.1.1";
    ServerSettings settings;
    settings.timing = timing;
    if (clock) {
      settings.time = std::move(clock);
      settings.tick = 2ms;
    }
    server_ = NewServer(cfg_, std::move(settings));
    server_->RegisterHealthCheck();
    server_->Router().GET("/slow", [started = started_](http::Context& c) -> asio::awaitable<void> {
      ++*started;
      co_await sleepFor(std::chrono::milliseconds(std::stoi(std::string(c.Header("X-Sleep")))));
      c.JSON(200, "\"done\"");
    });
    server_->Router().POST("/echo", [](http::Context& c) -> asio::awaitable<void> {
      if (co_await c.ReadBody()) c.Data(200, "text/plain", c.Body());
    });
    server_->Router().GET("/panic", [](http::Context&) -> asio::awaitable<void> {
      co_await sleepFor(1ms);
      throw std::logic_error("something broke");
    });
    server_->Router().GET("/throw", [](http::Context&) -> asio::awaitable<void> {
      throw std::runtime_error("plain failure");
      co_return;
    });
    result_ = std::async(std::launch::async, [this] { return server_->Run(); });
    // Signals are subscribed before the listener opens, so a served request means both.
    EXPECT_TRUE(vyn::testing::PollUntil([&] {
      if (certDir.empty()) return Get("/api/health").starts_with("HTTP/1.1 200");
      return vyn::testing::RunCommand(
                 {"curl", "-sfk",
                  "https://127.0.0.1:" + std::to_string(cfg_.APIPort) + "/api/health"}) == 0;
    }));
  }
  ~RunningServer() {
    if (result_.valid()) {
      server_->Stop();
      result_.wait();
    }
  }

  std::string Get(const std::string& path, const std::string& extra = "",
                  std::chrono::milliseconds timeout = 5s) const {
    return RawExchange(
        static_cast<int>(cfg_.APIPort),
        "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra + "\r\n", timeout);
  }
  int Port() const { return static_cast<int>(cfg_.APIPort); }
  // Returns once n requests to /slow have reached their handler.
  void AwaitSlow(int n) const {
    ASSERT_TRUE(vyn::testing::PollUntil([&] { return started_->load() >= n; }));
  }
  // Stops by a real signal, as the agent is stopped.
  Status Signal(int sig) {
    kill(getpid(), sig);
    return result_.get();
  }
  Status Stop() {
    server_->Stop();
    return result_.get();
  }

 private:
  config::Config cfg_;
  std::shared_ptr<std::atomic<int>> started_ = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<Server> server_;
  std::future<Status> result_;
};

ServerTiming shortTiming() {
  ServerTiming t;
  t.readTimeout = 300ms;
  t.writeTimeout = 600ms;
  t.idleTimeout = 400ms;
  t.shutdownTimeout = 500ms;
  return t;
}

template <class F>
std::chrono::milliseconds timed(F f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

// A connection of the test's own, to tell when the server closes it.
class RawClient {
 public:
  explicit RawClient(int port) : fd_(vyn::testing::ConnectLoopback(port)) {}
  ~RawClient() { close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void Send(std::string_view bytes) {
    ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Reads one whole answer: its head and the Content-Length bytes of its body.
  std::string ReadAnswer() {
    std::string in;
    for (;;) {
      const std::size_t head = in.find("\r\n\r\n");
      if (head != std::string::npos) {
        const std::size_t at = in.find("Content-Length: ");
        const std::size_t length = at == std::string::npos ? 0 : std::stoul(in.substr(at + 16));
        if (in.size() >= head + 4 + length) return in;
      }
      if (!wait(5s)) return in;
      char buf[4096];
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return in;
      in.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Whether the server closed the connection within the time (read gives end of file).
  bool ClosedWithin(std::chrono::milliseconds timeout) {
    if (!wait(timeout)) return false;
    char buf[4096];
    return read(fd_, buf, sizeof buf) <= 0;
  }

 private:
  bool wait(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(timeout.count())) == 1;
  }
  int fd_;
};

// Moves the clock a second at a time until the server closes the connection, and gives how far
// it moved. The server reads the clock when it starts to wait, a moment after the client could
// go on (it may still be finishing its write): a step taken before that moment adds a second,
// so the closing time is known to within a step or two, never early.
std::chrono::seconds advanceUntilClosed(ManualTime& clock, RawClient& client,
                                        std::chrono::seconds limit) {
  std::chrono::seconds moved{0};
  while (moved < limit) {
    clock.Advance(1s);
    moved += 1s;
    if (client.ClosedWithin(20ms)) return moved;
  }
  return moved;
}

TEST(ServerTimeouts, ReadIdleAndWriteOnTheServersClock) {
  CapturedOutput out;
  auto clock = std::make_shared<ManualTime>();
  RunningServer s(ServerTiming{}, "", clock);

  // A request that never completes is cut off once the read timeout has passed on the clock.
  {
    RawClient client(s.Port());
    client.Send("GET /api/health HTTP/1.1\r\n");
    const auto closedAfter = advanceUntilClosed(*clock, client, 30s);
    EXPECT_GE(closedAfter, 10s);
    EXPECT_LE(closedAfter, 13s);
  }

  // A keep-alive connection is closed after the idle timeout (60 s), not before.
  {
    RawClient client(s.Port());
    client.Send("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(client.ReadAnswer().starts_with("HTTP/1.1 200"));
    const auto closedAfter = advanceUntilClosed(*clock, client, 90s);
    EXPECT_GE(closedAfter, 60s);
    EXPECT_LE(closedAfter, 63s);
  }

  // The write timeout counts from when the answer is ready: a handler that outlasts it (a
  // change that nft took long to apply) still delivers its answer.
  auto answer = std::async(std::launch::async, [&] { return s.Get("/slow", "X-Sleep: 300\r\n"); });
  s.AwaitSlow(1);
  clock->Advance(45s);
  EXPECT_TRUE(answer.get().starts_with("HTTP/1.1 200"));
}

TEST(ServerTimeouts, SlowRequestStallsNoOther) {
  CapturedOutput out;
  ServerTiming t;
  RunningServer s(t);
  auto slow = std::async(std::launch::async, [&] { return s.Get("/slow", "X-Sleep: 1500\r\n"); });
  s.AwaitSlow(1);
  std::string health;
  auto took = timed([&] { health = s.Get("/api/health"); });
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200"));
  EXPECT_LT(took, 500ms);
  EXPECT_TRUE(slow.get().starts_with("HTTP/1.1 200"));
}

TEST(ServerBodies, ChunkedAndPipelinedRequestsArriveInOneWrite) {
  CapturedOutput out;
  RunningServer s(ServerTiming{});
  // Everything in one segment: the server must parse what it already holds, not wait for more
  // (the read timeout here is the default 10 s).
  std::string answer;
  auto took = timed([&] {
    answer = RawExchange(s.Port(),
                         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"
                         "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
                         "Connection: close\r\n\r\nabc");
  });
  EXPECT_LT(took, 2s);
  auto first = answer.find("\r\n\r\nhello world");
  auto second = answer.find("\r\n\r\nabc");
  EXPECT_NE(first, std::string::npos) << answer;
  EXPECT_NE(second, std::string::npos) << answer;
  EXPECT_LT(first, second) << answer;
}

TEST(ServerShutdown, WaitsForRunningRequestsThenStops) {
  CapturedOutput out;
  ServerTiming t = shortTiming();
  t.writeTimeout = 5s;
  t.shutdownTimeout = 2s;
  RunningServer s(t);
  auto running = std::async(std::launch::async, [&] { return s.Get("/slow", "X-Sleep: 500\r\n"); });
  s.AwaitSlow(1);
  EXPECT_EQ(s.Signal(SIGINT), std::nullopt);
  EXPECT_TRUE(running.get().starts_with("HTTP/1.1 200"));
  std::string err = out.Err();
  EXPECT_NE(err.find("Received signal interrupt, shutting down...\n"), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with("Server stopped\n")) << err;
}

TEST(ServerShutdown, DeadlinePassesWithARequestStillRunning) {
  CapturedOutput out;
  ServerTiming t = shortTiming();
  t.writeTimeout = 10s;
  RunningServer s(t);
  auto running =
      std::async(std::launch::async, [&] { return s.Get("/slow", "X-Sleep: 1500\r\n", 5s); });
  s.AwaitSlow(1);
  auto err = s.Signal(SIGTERM);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "shutdown error: context deadline exceeded");
  running.get();
}

TEST(ServerShutdown, HTTP2StreamsFinishAndTheConnectionCloses) {
  CapturedOutput out;
  std::string dir = vyn::testing::TempDir();
  ASSERT_EQ(vyn::testing::RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                      "ec_paramgen_curve:P-256", "-nodes", "-days", "1", "-subj",
                                      "/CN=localhost", "-keyout", dir + "/key.pem", "-out",
                                      dir + "/cert.pem"}),
            0);
  ServerTiming t;
  t.shutdownTimeout = 3s;
  RunningServer s(t, dir);
  std::string url = "https://127.0.0.1:" + std::to_string(s.Port());
  // One HTTP/2 connection: a slow stream, and an idle spell after a quick one.
  auto running = std::async(std::launch::async, [&] {
    std::string body;
    vyn::testing::RunCommand({"curl", "-sk", "--http2", "-H", "X-Sleep: 800", url + "/slow", "-H",
                              "X-Sleep: 800", url + "/slow"},
                             &body);
    return body;
  });
  s.AwaitSlow(1);
  Status st;
  auto took = timed([&] { st = s.Signal(SIGTERM); });
  EXPECT_EQ(st, std::nullopt);
  EXPECT_LT(took, 2500ms);
  EXPECT_TRUE(running.get().starts_with("\"done\"")) << "the running stream was answered";
}

TEST(Recovery, FailingHandlerGets500AndAReportAndServingGoesOn) {
  CapturedOutput out;
  {
    RunningServer s(ServerTiming{});
    for (std::string path : {"/panic", "/throw"}) {
      std::string answer = s.Get(path);
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << answer;
      EXPECT_TRUE(answer.ends_with("Content-Length: 0\r\nConnection: close\r\n\r\n")) << answer;
    }
    EXPECT_TRUE(s.Get("/api/health").starts_with("HTTP/1.1 200"));
  }  // access-log lines may wait for the end of their loop's turn; a stopped server has them all
  std::string err = out.Err();
  EXPECT_NE(err.find("\n\n\x1b[31m"), std::string::npos);
  EXPECT_NE(err.find(" [Recovery] "), std::string::npos);
  EXPECT_NE(err.find(" panic recovered:\nsomething broke\n"), std::string::npos) << err;
  EXPECT_NE(err.find(" panic recovered:\nplain failure\n"), std::string::npos) << err;
  // No access-log line for the failed requests; the health check has one.
  std::string log = out.Out();
  EXPECT_EQ(log.find("/panic"), std::string::npos) << log;
  EXPECT_NE(log.find("\"/api/health\""), std::string::npos) << log;
}

TEST(Recovery, DebugDumpHidesTheKeyHoweverTheNameIsSpelt) {
  for (std::string name : {"Authorization", "authorization", "AUTHORIZATION"}) {
    http::Request req(http::bhttp::verb::get, "/x", 11);
    req.set("Host", "h");
    req.insert(name, "Bearer secret");
    EXPECT_EQ(http::DumpRequest(req), "GET /x HTTP/1.1\r\nHost: h\r\n" + name + ": *");
  }
}

}  // namespace
}  // namespace vyn::agent
