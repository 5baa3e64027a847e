/*
 * Times requests and serves the collected metrics: the middleware wraps the rest of the chain, and
 * the route returns what has been gathered.
 */
#include <chrono>

#include "api/server.hpp"

namespace vyn::api {

http::HandlerFunc ObserveRequests(std::shared_ptr<metrics::AgentMetrics> metrics) {
  return [metrics](http::Context& c) -> boost::asio::awaitable<void> {
    auto start = std::chrono::steady_clock::now();
    co_await c.Next();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // Route and status are read after Next, once the handlers have had their say.
    metrics->Request(c.Route(), c.Method(), c.StatusCode(), took.count());
  };
}

void Server::RegisterMetrics(http::RouterGroup& group) {
  if (!settings_.metrics) return;
  group.GET("/metrics", [m = settings_.metrics](http::Context& c) -> boost::asio::awaitable<void> {
    c.Data(200, std::string(metrics::kContentType), m->Expose());
    co_return;
  });
}

}  // namespace vyn::api
