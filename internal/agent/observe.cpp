/*
 * Times requests around the rest of their chain and serves the collected metrics as text; the
 * observer uses metrics unchecked and needs a non-null pointer, while the route is not added
 * without one.
 */
#include <chrono>

#include "agent/server.hpp"

namespace vyn::agent {

http::HandlerFunc ObserveRequests(std::shared_ptr<metrics::AgentMetrics> metrics,
                                  std::shared_ptr<const TimeSource> time) {
  return [metrics, time](http::Context& c) -> boost::asio::awaitable<void> {
    const TimePoint start = time->PreciseNow();
    co_await c.Next();
    std::chrono::duration<double> took = time->PreciseNow() - start;
    // Runs after the chain because later handlers decide the status; an exception leaving Next
    // would skip the count.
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

}  // namespace vyn::agent
