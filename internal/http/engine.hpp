#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/context.hpp"
#include "http/mode.hpp"

namespace vyn::http {

class Engine;

// The standard redirect answer: Location, and for GET and HEAD an HTML content type, with a
// one-line link as the body of a GET.
Response Redirect(int code, const std::string& location, bhttp::verb method);

// Routes under a common path prefix that share a list of middlewares.
class RouterGroup {
 public:
  // Appends middlewares for the routes registered on this group afterwards.
  void Use(HandlerFunc h) { handlers_.push_back(std::move(h)); }
  // A sub-group: the prefix joined to this one, the middlewares appended to this group's.
  RouterGroup Group(const std::string& relativePath, HandlersChain handlers = {});

  void Handle(const std::string& method, const std::string& relativePath, HandlerFunc h);
  void GET(const std::string& p, HandlerFunc h) { Handle("GET", p, std::move(h)); }
  void POST(const std::string& p, HandlerFunc h) { Handle("POST", p, std::move(h)); }
  void PUT(const std::string& p, HandlerFunc h) { Handle("PUT", p, std::move(h)); }
  void DELETE(const std::string& p, HandlerFunc h) { Handle("DELETE", p, std::move(h)); }

  const std::string& BasePath() const { return basePath_; }

 protected:
  RouterGroup(Engine* engine, std::string basePath, HandlersChain handlers)
      : engine_(engine), basePath_(std::move(basePath)), handlers_(std::move(handlers)) {}

  Engine* engine_;
  std::string basePath_;
  HandlersChain handlers_;
};

// Routes by method and decoded path, with the fixed answers for what has no route.
// Routes are registered before serving starts and only read afterwards, so serving needs no
// lock.
class Engine : public RouterGroup {
 public:
  explicit Engine(Mode mode);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Mode GetMode() const { return mode_; }

  // Runs one request through the routes and gives the answer to send.
  // io reads the body on demand and tells whether the client is still there; without it the
  // body is the request's own.
  asio::awaitable<Response> Serve(const Request& req, std::string remoteAddr,
                                  RequestIo* io = nullptr) const;

 private:
  friend class RouterGroup;
  void addRoute(const std::string& method, const std::string& path, HandlersChain chain);
  using Route = std::pair<const std::string, HandlersChain>;
  const Route* find(std::string_view method, const std::string& path) const;
  // The path with its trailing slash added or taken away, when a route of the method has it;
  // empty otherwise.
  std::string slashAlternative(const Request& req, std::string_view method,
                               const std::string& path) const;
  Response redirect(const Request& req, const std::string& path, const std::string& rawQuery,
                    const std::string& target) const;

  Mode mode_;
  // method -> path -> chain
  std::map<std::string, std::map<std::string, HandlersChain, std::less<>>, std::less<>> routes_;
};

}  // namespace vyn::http
