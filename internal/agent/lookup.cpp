#include "agent/handlers.hpp"

namespace vyn::agent {

asio::awaitable<void> Handler::Lookup(http::Context& c) const {
  c.JSON(501, "{}");
  co_return;
}

}  // namespace vyn::agent
