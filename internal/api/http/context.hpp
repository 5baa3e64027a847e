#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vyn::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

using Request = bhttp::request<bhttp::string_body>;

class Context;
using HandlerFunc = std::function<asio::awaitable<void>(Context&)>;
using HandlersChain = std::vector<HandlerFunc>;

// What the engine sends back for one request. Handlers fill it; the connection writes it in
// one piece after the chain has finished.
struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool written = false;  // a handler rendered a body (or an explicit empty answer)
  bool closeConnection = false;
  bool suppress = false;  // nothing at all goes back to the client (broken connection)
};

// The per-request context: the request, the rest of the handler chain, and the answer.
class Context {
 public:
  Context(const Request& req, std::string path, std::string rawQuery, std::string remoteAddr,
          const HandlersChain* chain, bool debug)
      : req_(req),
        path_(std::move(path)),
        rawQuery_(std::move(rawQuery)),
        remoteAddr_(std::move(remoteAddr)),
        chain_(chain),
        debug_(debug) {}

  const Request& Req() const { return req_; }
  std::string_view Method() const { return req_.method_string(); }
  // The percent-decoded path.
  const std::string& Path() const { return path_; }
  const std::string& RawQuery() const { return rawQuery_; }
  // The peer as "ip:port" ("[ip]:port" for IPv6).
  const std::string& RemoteAddr() const { return remoteAddr_; }
  bool Debug() const { return debug_; }

  // The first value of a header by its case-insensitive name; empty when absent.
  std::string_view Header(std::string_view name) const;
  const std::string& Body() const { return req_.body(); }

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

  Response& Resp() { return resp_; }
  std::vector<std::string>& Errors() { return errors_; }

 private:
  const Request& req_;
  std::string path_;
  std::string rawQuery_;
  std::string remoteAddr_;
  const HandlersChain* chain_;
  bool debug_;
  size_t next_ = 0;  // index of the next handler to run
  bool aborted_ = false;
  Response resp_;
  std::vector<std::string> errors_;
};

}  // namespace vyn::http
