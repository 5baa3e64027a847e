#include "agent/auth_header.hpp"
#include "agent/server.hpp"
#include "json/writer.hpp"

namespace vyn::agent {

http::HandlerFunc Server::OptionalKeyMiddleware() const {
  return [this](http::Context& c) -> boost::asio::awaitable<void> {
    AuthHeader h = ParseAuthHeader(c.Header("Authorization"));
    // Probes need no key, but a caller that presents one must present the right one.
    if (h.present && !(h.wellFormed && settings_.keys->Get()->Match(h.token))) {
      c.AbortWithStatusJSON(401,
                            json::StringMap({{"error", "Invalid API key"}, {"status", "error"}}));
      co_return;
    }
    co_await c.Next();
  };
}

void Server::RegisterHealthCheck() {
  // The answer never changes while the agent runs: built once and shared by every request.
  auto healthy = std::make_shared<const std::string>(json::StringMap(
      {{"agent", config.AgentName}, {"status", "ok"}, {"version", config.AgentVersion}}));
  router->Group("/api", {OptionalKeyMiddleware()})
      .GET("/health", [healthy](http::Context& c) -> boost::asio::awaitable<void> {
        c.SharedJSON(200, healthy);
        co_return;
      });
}

}  // namespace vyn::agent
