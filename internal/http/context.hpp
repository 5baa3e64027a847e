#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace vyn::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

using Request = bhttp::request<bhttp::string_body>;

struct Limits;

// What the connection offers a request while its handler runs. Each protocol has its own.
class RequestIo {
 public:
  virtual ~RequestIo() = default;
  // Reads the whole body, once. Errors by kind: TooLarge, Busy (memory for bodies is taken),
  // Closed (the client went away or was too slow), Invalid (broken framing).
  virtual asio::awaitable<Result<std::string>> ReadBody() = 0;
  // The client has gone: nobody will read the answer.
  virtual bool ClientGone() const = 0;
  virtual const Limits& Bounds() const = 0;
};

class Context;
using HandlerFunc = std::function<asio::awaitable<void>(Context&)>;
using HandlersChain = std::vector<HandlerFunc>;

// What the engine sends back for one request. Handlers fill it; the connection writes it in
// one piece after the chain has finished.
struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A body shared with other answers (one listing answered to many requests at once), used
  // instead of body when set; it is never copied on its way out.
  std::shared_ptr<const std::string> sharedBody;
  bool written = false;  // a handler rendered a body (or an explicit empty answer)
  bool closeConnection = false;
  bool suppress = false;  // nothing at all goes back to the client (broken connection)

  std::string_view Body() const { return sharedBody ? std::string_view(*sharedBody) : body; }
  void ClearBody() {
    body.clear();
    sharedBody.reset();
  }
};

// The per-request context: the request, the rest of the handler chain, and the answer.
class Context {
 public:
  Context(const Request& req, std::string path, std::string rawQuery, std::string remoteAddr,
          const HandlersChain* chain, bool debug, RequestIo* io = nullptr)
      : req_(req),
        path_(std::move(path)),
        rawQuery_(std::move(rawQuery)),
        remoteAddr_(std::move(remoteAddr)),
        chain_(chain),
        debug_(debug),
        io_(io),
        body_(io ? std::string() : req.body()) {}

  const Request& Req() const { return req_; }
  std::string_view Method() const { return req_.method_string(); }
  // The percent-decoded path.
  const std::string& Path() const { return path_; }
  const std::string& RawQuery() const { return rawQuery_; }
  // The first value of a query parameter, decoded; nothing when it is not given.
  std::optional<std::string> Query(std::string_view name) const;
  // The registered path of the route that matched; empty when none did.
  std::string_view Route() const { return route_; }
  void SetRoute(std::string_view route) { route_ = route; }
  // The peer as "ip:port" ("[ip]:port" for IPv6).
  const std::string& RemoteAddr() const { return remoteAddr_; }
  bool Debug() const { return debug_; }
  // Whom the request acts for, as the authentication found it (a key's name); empty before.
  const std::string& Caller() const { return caller_; }
  void SetCaller(std::string caller) { caller_ = std::move(caller); }

  // The first value of a header by its case-insensitive name; empty when absent.
  std::string_view Header(std::string_view name) const;
  // Reads the request's body. Bodies are read only when a handler asks, so that a request
  // refused earlier (without a key, say) never has its body held in memory. On failure the
  // context already holds the answer for it and the chain is stopped: the handler just returns.
  asio::awaitable<bool> ReadBody();
  // The body, after ReadBody succeeded.
  const std::string& Body() const { return body_; }
  // Hands the body over, leaving none: a handler that has parsed a large body can let its
  // memory go before the slow part of its work. The share of the body budget stays taken until
  // the request ends, so what the handler keeps of it is still counted.
  std::string TakeBody() { return std::exchange(body_, std::string()); }
  // The client has gone away: the answer will not be delivered.
  bool ClientGone() const { return io_ && io_->ClientGone(); }

  // Runs the remaining handlers of the chain.
  asio::awaitable<void> Next();
  // Stops the chain: no later handler runs.
  void Abort() { aborted_ = true; }
  bool IsAborted() const { return aborted_; }

  void Status(int code) { resp_.status = code; }
  int StatusCode() const { return resp_.status; }
  void SetHeader(std::string name, std::string value);
  void JSON(int status, std::string body);
  void AbortWithStatusJSON(int status, std::string body) {
    Abort();
    JSON(status, std::move(body));
  }
  void Data(int status, std::string contentType, std::string body);
  // A JSON answer whose body other requests share.
  void SharedJSON(int status, std::shared_ptr<const std::string> body);

  Response& Resp() { return resp_; }
  const Response& Resp() const { return resp_; }
  std::vector<std::string>& Errors() { return errors_; }

 private:
  friend class Engine;
  // The handler to run next, counted as begun; none once the chain is over or stopped.
  const HandlerFunc* takeNext() {
    return !aborted_ && next_ < chain_->size() ? &(*chain_)[next_++] : nullptr;
  }
  asio::awaitable<void> runRemaining();

  const Request& req_;
  std::string path_;
  std::string rawQuery_;
  std::string_view route_;
  std::string remoteAddr_;
  std::string caller_;
  const HandlersChain* chain_;
  bool debug_;
  RequestIo* io_;
  std::string body_;
  size_t next_ = 0;  // index of the next handler to run
  bool aborted_ = false;
  Response resp_;
  std::vector<std::string> errors_;
};

}  // namespace vyn::http
