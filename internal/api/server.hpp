#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/http/engine.hpp"
#include "api/http/server.hpp"
#include "common/error.hpp"
#include "config/config.hpp"

namespace vyn::api {

// Timings of the API listener; tests shorten them.
struct ServerTiming {
  std::chrono::milliseconds readTimeout{10000};
  std::chrono::milliseconds writeTimeout{30000};
  std::chrono::milliseconds idleTimeout{60000};
  std::chrono::milliseconds shutdownTimeout{10000};
};

// Owns the engine and the API listener; serves in the mode the settings choose.
class Server {
 public:
  Server(const config::Config& config, http::Mode mode);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The engine, for registering routes before Run.
  http::Engine& Router() { return *router; }
  // Prepares the certificates directory, serves, and returns when the agent is to stop.
  Status Run();

  // The bearer-key check over the configured key.
  http::HandlerFunc AuthMiddleware() const;
  // GET /api/health on the root of the engine, outside the key-protected group.
  void RegisterHealthCheck();

  ServerTiming timing;
  // Event-loop threads; 0 picks one per core (at least two).
  unsigned threads = 0;

 private:
  Status runHTTP();
  Status runCustomTLS();
  Status runAutoTLS();
  Status startServer(const std::string& url);
  Status startServerTLS(const std::string& certFile, const std::string& keyFile);
  struct ListenerErrors;
  Status waitForShutdown(ListenerErrors& errors);
  void subscribeSignals();
  void armSignals();
  void makeHTTP(const std::string& addr);
  void startThreads();
  // Made on first use, so that a test can set `threads` after construction.
  http::IoPool& pool();

  // First, so that it outlives every socket and timer of the members below.
  std::unique_ptr<http::IoPool> pool_;

  const config::Config& config;
  std::unique_ptr<http::Engine> router;
  std::unique_ptr<http::HttpServer> http;

  std::unique_ptr<ListenerErrors> errors_;
  std::unique_ptr<boost::asio::signal_set> signals_;
};

// Builds the server; fails on an unknown value of the engine's mode variable.
Result<std::unique_ptr<Server>> NewServer(const config::Config& config);

// The key check on its own, for any chain.
http::HandlerFunc AuthMiddleware(std::string key);

}  // namespace vyn::api
