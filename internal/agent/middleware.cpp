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

http::HandlerFunc AuthMiddleware(std::string key) {
  return [key = std::move(key)](http::Context& c) -> boost::asio::awaitable<void> {
    AuthHeader h = ParseAuthHeader(c.Header("Authorization"));
    if (!h.present) {
      c.AbortWithStatusJSON(401, rejection("Authorization header required"));
    } else if (!h.wellFormed) {
      c.AbortWithStatusJSON(401,
                            rejection("Invalid authorization header format. Use: Bearer <token>"));
    } else if (!TokenMatches(h.token, key)) {
      c.AbortWithStatusJSON(401, rejection("Invalid API key"));
    } else {
      co_await c.Next();
    }
  };
}

http::HandlerFunc Server::AuthMiddleware() const { return agent::AuthMiddleware(config.APIKey); }

}  // namespace vyn::agent
