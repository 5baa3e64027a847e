#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <memory>
#include <string>
#include <thread>

#include "acme/manager.hpp"
#include "agent/config/config.hpp"
#include "agent/settings.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "http/engine.hpp"
#include "http/server.hpp"

namespace vyn::agent {

// Owns the engine and the API listener; serves in the mode the settings choose.
class Server {
 public:
  Server(const config::Config& config, ServerSettings settings);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The engine, for registering routes before Run.
  http::Engine& Router() { return *router; }
  // Prepares the certificates directory, serves, and returns when the agent is to stop.
  Status Run();
  // Stops the server as SIGTERM would: Run shuts down gracefully and returns. Any thread.
  void Stop();

  // The bearer-key check over the keys in use: 401 for a missing or unknown key, 403 for a
  // read key on a request that may change something.
  http::HandlerFunc AuthMiddleware() const;
  // For probes: no key is needed, but a wrong one is refused with 401.
  http::HandlerFunc OptionalKeyMiddleware() const;
  // GET /api/health on the root of the engine, outside the key-protected group.
  void RegisterHealthCheck();
  // GET <group>/metrics, the Prometheus text of the settings' metrics (none without them).
  void RegisterMetrics(http::RouterGroup& group);

 private:
  Status runHTTP();
  Status runCustomTLS();
  Status runAutoTLS();
  Status startServer(const std::string& url);
  Status startServerTLS(const std::string& certFile, const std::string& keyFile);
  // The one start path of all modes: startLine, if any, is logged by the listener task before
  // it binds; makeTls, if any, builds the TLS state after the port is bound.
  using MakeTls = std::function<Result<std::shared_ptr<http::TlsServer>>()>;
  Status serve(std::optional<std::string> startLine, MakeTls makeTls);
  void startACMEChallengeServer();
  // The ACME client's own loop and thread; stopACME ends every wait and order on it.
  boost::asio::any_io_executor startACMELoop();
  void stopACME();
  http::CertificateChooser autoCertChooser();
  struct Queues;
  Status waitForShutdown(Queues& queues);
  void subscribeSignals();
  void armSignals();
  // SIGHUP: the keys file read again; a file that does not read keeps the keys in use.
  void reloadKeys();
  void makeHTTP(const std::string& addr, std::function<void(std::string_view, bool)> errorLog);

  ServerSettings settings_;
  // Before the members below, so that it outlives every socket and timer of theirs.
  http::IoPool pool_;

  const config::Config& config;
  std::unique_ptr<http::Engine> router;
  std::unique_ptr<http::HttpServer> http;

  // Automatic certificates only: the ACME client, the challenge listener on port 80 and the
  // filtered log of the API listener.
  std::shared_ptr<acme::Manager> manager_;
  boost::asio::io_context acmeLoop_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> acmeWork_;
  std::thread acmeThread_;
  std::unique_ptr<http::Engine> challengeEngine_;
  std::unique_ptr<http::HttpServer> challenge_;
  std::unique_ptr<vyn::Logger> filteredLog_;

  std::unique_ptr<Queues> queues_;
  std::unique_ptr<boost::asio::signal_set> signals_;
};

// Builds the server with its two global middlewares.
std::unique_ptr<Server> NewServer(const config::Config& config, ServerSettings settings);

// Counts every request by route, method and status, and times it.
http::HandlerFunc ObserveRequests(std::shared_ptr<metrics::AgentMetrics> metrics,
                                  std::shared_ptr<const TimeSource> time);

// The key check on its own, for any chain; metrics, when given, count requests per key.
http::HandlerFunc AuthMiddleware(std::shared_ptr<const LiveKeys> keys,
                                 std::shared_ptr<metrics::AgentMetrics> metrics = nullptr);

// The port-80 answers: HTTP-01 key authorizations for the allowed host, redirects to HTTPS
// for everything else.
http::HandlerFunc challengeHandler(std::shared_ptr<acme::Manager> manager);

}  // namespace vyn::agent
