#include "http/context.hpp"

#include <boost/beast/core/string.hpp>

#include "http/exchange.hpp"
#include "http/path.hpp"

namespace vyn::http {

std::optional<std::string> Context::Query(std::string_view name) const {
  return QueryValue(rawQuery_, name);
}

std::string_view Context::Header(std::string_view name) const {
  auto it = req_.find(beast::string_view(name.data(), name.size()));
  if (it == req_.end()) return {};
  auto v = it->value();
  return {v.data(), v.size()};
}

asio::awaitable<bool> Context::ReadBody() {
  if (!io_) co_return true;  // a request made in memory has its body in the request
  auto body = co_await io_->ReadBody();
  if (!body) {
    Abort();
    resp_ = BodyRefusal(body.error(), io_->Bounds());
    co_return false;
  }
  body_ = std::move(*body);
  co_return true;
}

asio::awaitable<void> Context::Next() {
  // With one handler left there is nothing to go on with after it: its own awaitable is
  // handed out, and the loop's coroutine frame is spared.
  if (!aborted_ && next_ + 1 == chain_->size()) return (*chain_)[next_++](*this);
  return runRemaining();
}

asio::awaitable<void> Context::runRemaining() {
  while (const HandlerFunc* h = takeNext()) co_await (*h)(*this);
}

void Context::SetHeader(std::string name, std::string value) {
  for (auto& h : resp_.headers) {
    if (beast::iequals(h.first, name)) {
      h.second = std::move(value);
      return;
    }
  }
  resp_.headers.emplace_back(std::move(name), std::move(value));
}

void Context::JSON(int status, std::string body) {
  Data(status, "application/json; charset=utf-8", std::move(body));
}

void Context::Data(int status, std::string contentType, std::string body) {
  resp_.status = status;
  SetHeader("Content-Type", std::move(contentType));
  resp_.body = std::move(body);
  resp_.sharedBody.reset();
  resp_.written = true;
}

void Context::SharedJSON(int status, std::shared_ptr<const std::string> body) {
  Data(status, "application/json; charset=utf-8", std::string());
  resp_.sharedBody = std::move(body);
}

}  // namespace vyn::http
