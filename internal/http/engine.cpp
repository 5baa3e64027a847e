/*
 * Registers handler chains by method and path and runs the matching chain for each request. Groups
 * join path prefixes and collect handlers, and every route ends up in the engine's table with a
 * complete chain of its own. Serve decodes the target, looks it up, and either runs the route's
 * chain, redirects to the same path with or without its final slash, or runs the engine's own
 * handlers towards a 404. Serve reads the table without a lock and keeps pointers into it while
 * handlers are suspended, so routes must be registered before requests are served.
 */
#include "http/engine.hpp"

#include <cstdio>

#include "base/log.hpp"
#include "http/authority.hpp"
#include "http/path.hpp"

namespace vyn::http {
namespace {

// Puts exactly one slash at the seam: "/" and "v1" give "/v1", "/api/" and "/x" give "/api/x". An
// empty rel leaves base as it is, final slash included.
std::string joinPaths(const std::string& base, const std::string& rel) {
  if (rel.empty()) return base;
  std::string out = base;
  if (!out.empty() && out.back() == '/') out.pop_back();
  if (rel.front() != '/') out += '/';
  out += rel;
  return out;
}

void debugLine(const std::string& text) { WriteAll(1, std::string(kDebugTag) + text + "\n"); }

std::string statusText(int code) {
  return code == 301   ? "Moved Permanently"
         : code == 302 ? "Found"
         : code == 307 ? "Temporary Redirect"
                       : "Redirect";
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Keeps letters, digits, '/' and '-' of a forwarded prefix and folds runs of slashes, so a
// header value can only ever add plain path segments in front of the redirect target.
std::string sanitizePrefix(const std::string& cleaned) {
  std::string out;
  for (char c : cleaned) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '/' || c == '-';
    if (!keep) continue;
    // Compares with the output, not the input, so slashes that meet only because something between
    // them was dropped are folded too: "/@/x" becomes "/x". A Location that starts with "//" would
    // name another host.
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  return out;
}

Response badRequest() {
  Response r;
  r.status = 400;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = "400 Bad Request";
  r.written = true;
  r.closeConnection = true;
  return r;
}

}  // namespace

Response Redirect(int code, const std::string& location, bhttp::verb method) {
  Response r;
  r.status = code;
  r.headers.emplace_back("Location", location);
  // HEAD gets the Content-Type that GET would, but no body; other methods get neither.
  if (method == bhttp::verb::get || method == bhttp::verb::head) {
    r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  }
  if (method == bhttp::verb::get) {
    r.body = "<a href=\"" + htmlEscape(location) + "\">" + statusText(code) + "</a>.\n\n";
  }
  r.written = true;
  return r;
}

RouterGroup RouterGroup::Group(const std::string& relativePath, HandlersChain handlers) {
  // A copy, so later changes to this group's handlers do not reach the new group.
  HandlersChain merged = handlers_;
  for (auto& h : handlers) merged.push_back(std::move(h));
  return RouterGroup(engine_, joinPaths(basePath_, relativePath), std::move(merged));
}

void RouterGroup::Handle(const std::string& method, const std::string& relativePath,
                         HandlerFunc h) {
  HandlersChain chain = handlers_;
  chain.push_back(std::move(h));
  engine_->addRoute(method, joinPaths(basePath_, relativePath), std::move(chain));
}

Engine::Engine(Mode mode) : RouterGroup(this, "/", {}), mode_(mode) {
  if (mode_ == Mode::Debug) {
    debugLine(std::string("[WARNING] Running in \"debug\" mode. Switch to \"release\" mode in "
                          "production.\n - using env:\texport ") +
              std::string(kModeEnv) + "=release");
  }
}

void Engine::addRoute(const std::string& method, const std::string& path, HandlersChain chain) {
  if (mode_ == Mode::Debug) {
    char line[512];
    // snprintf cuts a long path to fit the buffer; only the printed line is shortened, not the
    // route.
    std::snprintf(line, sizeof line, "%-6s %-25s --> handler (%zu handlers)", method.c_str(),
                  path.c_str(), chain.size());
    debugLine(line);
  }
  // Registering the same method and path again replaces the earlier chain.
  routes_[method][path] = std::move(chain);
}

const Engine::Route* Engine::find(std::string_view method, const std::string& path) const {
  auto m = routes_.find(method);
  if (m == routes_.end()) return nullptr;
  auto r = m->second.find(path);
  // Points at the table's own entry, so the caller gets both the registered path and its chain
  // without a copy.
  return r == m->second.end() ? nullptr : &*r;
}

std::string Engine::slashAlternative(const Request& req, std::string_view method,
                                     const std::string& path) const {
  if (req.method() == bhttp::verb::connect || path == "/" ||
      routes_.find(method) == routes_.end()) {
    return {};
  }
  // "/users/" is tried as "/users" and "/users" as "/users/". The path must not be empty here;
  // Serve ensures that by refusing targets without a leading slash.
  std::string alt = path.back() == '/' ? path.substr(0, path.size() - 1) : path + "/";
  return find(method, alt) ? alt : std::string();
}

Response Engine::redirect(const Request& req, const std::string& path, const std::string& rawQuery,
                          const std::string& target) const {
  std::string p = path;
  auto prefixHeader = req.find("X-Forwarded-Prefix");
  std::string prefix =
      CleanPath(prefixHeader == req.end()
                    ? std::string_view{}
                    : std::string_view(prefixHeader->value().data(), prefixHeader->value().size()));
  std::string tgt = target;
  if (prefix != ".") {
    prefix = sanitizePrefix(prefix);
    std::string joined = prefix;
    // The target brings its own leading slash: "/api/" and "/users" give "/api/users", and a
    // prefix of "/" adds nothing.
    if (!joined.empty() && joined.back() == '/') joined.pop_back();
    joined += tgt;
    tgt = joined;
  }
  // 307 makes the client repeat the same method and body, whereas after a 301 many clients turn a
  // POST into a GET.
  int code = req.method() == bhttp::verb::get ? 301 : 307;
  // The target was matched in decoded form and has to be escaped again; the query was never
  // decoded and is appended as it came.
  std::string location = EscapePath(tgt);
  if (!rawQuery.empty()) location += "?" + rawQuery;
  if (mode_ == Mode::Debug) {
    debugLine("redirecting request " + std::to_string(code) + ": " + p + " --> " + location);
  }
  return Redirect(code, location, req.method());
}

asio::awaitable<Response> Engine::Serve(const Request& req, std::string remoteAddr,
                                        RequestIo* io) const {
  std::string_view target =
      SplitRequestTarget(std::string_view(req.target().data(), req.target().size())).originForm;
  if (target.empty() || target.front() != '/') co_return badRequest();
  std::string_view rawPath = target, rawQuery;
  // The query is cut off before decoding, so an escaped question mark stays in the path:
  // "/a%3Fb?x=1" gives the path "/a?b" and the query "x=1".
  if (size_t q = target.find('?'); q != std::string_view::npos) {
    rawPath = target.substr(0, q);
    rawQuery = target.substr(q + 1);
  }
  auto decoded = PercentDecode(rawPath);
  if (!decoded) co_return badRequest();
  std::string path = std::move(*decoded);
  std::string query(rawQuery);
  bool debug = mode_ == Mode::Debug;
  std::string_view method(req.method_string().data(), req.method_string().size());

  // One context for both outcomes, matched or not: Asio caches only coroutine frames of up to
  // about a kilobyte, and with a context for each this frame would come from malloc every time.
  const Route* route = find(method, path);
  if (!route) {
    std::string alt = slashAlternative(req, method, path);
    // Answers before a context exists, so no handler runs for a redirected request, not even the
    // engine's own.
    if (!alt.empty()) co_return redirect(req, path, query, alt);
  }
  Context ctx(req, std::move(path), std::move(query), std::move(remoteAddr),
              route ? &route->second : &handlers_, debug, io);
  if (route) {
    // The route's own path outlives the context: routes are never removed.
    ctx.SetRoute(route->first);
  } else {
    // Set before the chain runs, so the engine's handlers already see 404 as the status and may
    // still change it.
    ctx.Status(404);
  }
  // The chain runs in this frame, as Next would run it, without a frame of its own.
  while (const HandlerFunc* h = ctx.takeNext()) co_await (*h)(ctx);
  // An answer written by one of the engine's handlers is kept; the default text is only for a
  // chain that rendered nothing.
  if (!route && !ctx.Resp().written && !ctx.Resp().suppress) {
    ctx.Data(404, "text/plain", "404 page not found");
  }
  co_return std::move(ctx.Resp());
}

}  // namespace vyn::http
