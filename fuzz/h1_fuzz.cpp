// HTTP/1.1 from raw bytes to the access log: the input is what a client sends on one plain
// connection to the agent's own routes and middlewares (recovery, access log, health, the key
// check and the block-set endpoints over an nft that answers from memory). The connection is a
// socket pair on a loop of its own; the client's side is closed only once the server has
// nothing more to do, and the loop then runs until every coroutine has ended, so no timer
// decides anything.
//
// Whatever arrives, every answer is a status line, every access-log line is one line, and no
// failure escapes the connection's code or reaches the recovery middleware.
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "agent/handlers.hpp"
#include "agent/server.hpp"
#include "check.hpp"
#include "firewall/service.hpp"
#include "http/access_log.hpp"
#include "http/recovery.hpp"
#include "http/session.hpp"

namespace {

namespace asio = boost::asio;
namespace http = vyn::http;
namespace firewall = vyn::firewall;
namespace process = vyn::process;
using tcp = asio::ip::tcp;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Answers list runs with a small listing, the look at the ruleset's structure with an IPv4 set
// that can hold blocks that expire and an IPv6 set that cannot, and every change with success,
// except a batch that names 203.0.113.7, which fails as nft would, so that the 409 and 500
// answers are reached too.
class MemoryNft final : public process::Command {
 public:
  enum class Kind { List, Structure, Change };
  // The batch is in the arguments, or on standard input when it is too long for them.
  MemoryNft(Kind kind, const std::vector<std::string>& args) : kind_(kind) {
    for (const std::string& arg : args) input_ += arg + ' ';
  }
  void SetInputSource(std::unique_ptr<process::InputSource> input) override {
    input_ = process::ReadAll(*input);
  }
  asio::awaitable<process::CommandResult> Run() override {
    if (kind_ == Kind::List) {
      co_return process::CommandResult{
          R"({"nftables":[{"metainfo":{"version":"1.0.6"}},{"set":{"elem":["192.0.2.1",)"
          R"({"elem":{"val":"192.0.2.9","timeout":60,"expires":59}},)"
          R"({"prefix":{"addr":"2001:db8::","len":32}}]}}]})",
          std::nullopt};
    }
    if (kind_ == Kind::Structure) {
      co_return process::CommandResult{
          R"({"nftables":[{"table":{"family":"bridge","name":"vyn_firewall"}},)"
          R"({"set":{"family":"bridge","name":"smtp_blocked_v4","table":"vyn_firewall",)"
          R"("type":"ipv4_addr","flags":["interval","timeout"]}},)"
          R"({"set":{"family":"bridge","name":"smtp_blocked_v6","table":"vyn_firewall",)"
          R"("type":"ipv6_addr","flags":["interval"]}}]})",
          std::nullopt};
    }
    if (input_.find("203.0.113.7") != std::string::npos) {
      co_return process::CommandResult{"Error: Could not process rule\n",
                                       vyn::Error("exit status 1")};
    }
    co_return process::CommandResult{};
  }

 private:
  Kind kind_;
  std::string input_;
};

// A panic report means a handler failed in a way the code did not foresee; the short report of
// a client that went away is an expected path.
void onRecovery(std::string_view report) {
  if (report.find("panic recovered") == std::string_view::npos) return;
  std::fprintf(stderr, "%.*s\n", static_cast<int>(report.size()), report.data());
  std::abort();
}

vyn::config::Config agentConfig() {
  vyn::config::Config config;
  config.APIKey = "fuzz-key";
  config.AgentName = "vyn-firewall-agent";
  config.AgentVersion = "0.1.1";
  return config;
}

vyn::agent::ServerSettings agentSettings() {
  vyn::agent::ServerSettings settings;
  settings.threads = 1;
  return settings;
}

struct Agent {
  Agent() {
    auto& router = server->Router();
    router.Use(http::Recovery(recoveryLog));
    router.Use(http::AccessLogger({.fd = logFd, .color = false}));
    server->RegisterHealthCheck();
    auto group = router.Group("/api", {server->AuthMiddleware()});
    handler.RegisterRoutes(group);

    limits.bodyLimit = 32 * 1024;
    limits.drainLimit = 1024;
  }

  vyn::config::Config config = agentConfig();
  std::unique_ptr<vyn::agent::Server> server =
      std::make_unique<vyn::agent::Server>(config, agentSettings());
  vyn::Logger recoveryLog{onRecovery};
  int logFd = memfd_create("access-log", 0);
  firewall::Service service{[](const std::string&, std::vector<std::string> args) {
    using Kind = MemoryNft::Kind;
    Kind kind = args.size() > 1 && args[1] == "list" ? Kind::List
                : args.size() > 1 && args[1] == "-t" ? Kind::Structure
                                                     : Kind::Change;
    return std::unique_ptr<process::Command>(new MemoryNft(kind, args));
  }};
  std::shared_ptr<vyn::ManualTime> clock = std::make_shared<vyn::ManualTime>();
  vyn::agent::Handler handler{service, clock};

  http::Limits limits;
  http::DeadlineWatch watch{1, clock, std::chrono::seconds(1)};
  // Less memory for bodies than the body limit, so that the busy answer is reachable.
  http::BodyBudget budget{16 * 1024};
  std::atomic<bool> shutting{false};
  http::SessionShared shared{server->Router(), limits, watch, budget, shutting};
  asio::io_context ioc;
};

Agent& agent() {
  // Never destroyed: the server's pool and loops outlive every input.
  static Agent* a = new Agent;
  return *a;
}

asio::awaitable<void> serve(std::shared_ptr<http::Connection> conn, const http::SessionShared& s) {
  co_await http::ServeHttp1(conn, conn->socket(), s);
  conn->Close();
}

asio::awaitable<void> send(tcp::socket& client, std::string_view bytes) {
  co_await asio::async_write(client, asio::buffer(bytes), tuple_awaitable);
}

asio::awaitable<void> receive(tcp::socket& client, std::string& out) {
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), tuple_awaitable);
    out.append(buf, n);
    if (ec) co_return;
  }
}

void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

std::string readLog(int fd) {
  std::string out;
  char buf[4096];
  FUZZ_CHECK(lseek(fd, 0, SEEK_SET) == 0);
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  FUZZ_CHECK(ftruncate(fd, 0) == 0 && lseek(fd, 0, SEEK_SET) == 0);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Agent& a = agent();
  FUZZ_CHECK(a.logFd >= 0);
  int fds[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);

  a.ioc.restart();
  auto conn = std::make_shared<http::Connection>();
  conn->plain.emplace(tcp::socket(a.ioc, tcp::v4(), fds[0]));
  conn->remote = "192.0.2.10:40000";
  conn->socket().non_blocking(true);
  tcp::socket client(a.ioc, tcp::v4(), fds[1]);

  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string answers;
  asio::co_spawn(a.ioc, serve(conn, a.shared),
                 asio::bind_cancellation_slot(conn->cancel.slot(), rethrow));
  asio::co_spawn(a.ioc, send(client, input), rethrow);
  asio::co_spawn(a.ioc, receive(client, answers), rethrow);
  conn.reset();

  // Until the server waits for more bytes, then the client's end of the stream.
  while (a.ioc.poll() > 0) {
  }
  boost::system::error_code ec;
  client.shutdown(tcp::socket::shutdown_send, ec);
  a.ioc.run();

  FUZZ_CHECK(answers.empty() || answers.starts_with("HTTP/1."));
  std::string log = readLog(a.logFd);
  for (std::size_t at = 0; at < log.size();) {
    std::size_t eol = log.find('\n', at);
    FUZZ_CHECK(eol != std::string::npos);
    std::string_view line = std::string_view(log).substr(at, eol - at);
    FUZZ_CHECK(line.starts_with(http::kAccessLogTag) || line.starts_with("Error #"));
    at = eol + 1;
  }
  return 0;
}
