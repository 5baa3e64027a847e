/*
 * Guards a handler chain with bearer keys. A request reaches c.Next() only when its header is well
 * formed, its key is in the current ring and the key's scope allows the method; otherwise it gets
 * a JSON 401 or 403. The server's own method passes its live keys and metrics to the free
 * function.
 */
#include "agent/auth_header.hpp"
#include "agent/server.hpp"
#include "json/writer.hpp"

namespace vyn::agent {
namespace {

std::string rejection(std::string_view message) {
  json::Writer w;
  w.BeginObject().Key("error").String(message).Key("success").Bool(false).EndObject();
  return w.Take();
}

}  // namespace

http::HandlerFunc AuthMiddleware(std::shared_ptr<const LiveKeys> keys,
                                 std::shared_ptr<metrics::AgentMetrics> metrics) {
  return [keys = std::move(keys),
          metrics = std::move(metrics)](http::Context& c) -> boost::asio::awaitable<void> {
    AuthHeader h = ParseAuthHeader(c.Header("Authorization"));
    if (!h.present) {
      c.AbortWithStatusJSON(401, rejection("Authorization header required"));
      co_return;
    }
    if (!h.wellFormed) {
      c.AbortWithStatusJSON(401,
                            rejection("Invalid authorization header format. Use: Bearer <token>"));
      co_return;
    }
    // One ring serves the whole request: key points into it, and this reference keeps it alive if
    // the live keys are replaced meanwhile.
    const std::shared_ptr<const KeyRing> ring = keys->Get();
    const KeyEntry* key = ring->Match(h.token);
    if (!key) {
      c.AbortWithStatusJSON(401, rejection("Invalid API key"));
      co_return;
    }
    // Counted before the scope check, so a request refused with 403 still counts for its key.
    if (metrics) metrics->KeyRequest(key->name, ScopeName(key->scope));
    // Reading is what changes nothing: GET and HEAD.
    const std::string_view method = c.Method();
    if (key->scope == Scope::Read && method != "GET" && method != "HEAD") {
      c.AbortWithStatusJSON(403, rejection("This API key may only read"));
      co_return;
    }
    c.SetCaller(key->name);
    co_await c.Next();
  };
}

http::HandlerFunc Server::AuthMiddleware() const {
  return agent::AuthMiddleware(settings_.keys, settings_.metrics);
}

}  // namespace vyn::agent
