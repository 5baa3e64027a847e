/*
 * Checks the request engine from the outside: a test registers middlewares and routes, sends one
 * request through serve and looks at the answer. Where order matters, the handlers made by tag
 * append to a shared trace as they are entered and left, so the trace shows how the chain nests.
 * Redirects, path decoding and unmatched requests are checked by status, headers and body. The
 * client address is tested on a Context built by hand, without an engine.
 */
#include "http/engine.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "http/access_log.hpp"

namespace vyn::http {
namespace {

// Runs one request to its end on an event loop of its own. The run call returns once the coroutine
// is done, so get does not wait, and an exception thrown while serving comes out of get into the
// test.
Response serve(const Engine& e, bhttp::verb method, std::string target,
               std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request req(method, target, 11);
  // Setting a field replaces an earlier one of the same name, so a request made here cannot repeat
  // a header.
  for (auto& [k, v] : headers) req.set(k, v);
  asio::io_context ioc;
  auto fut = asio::co_spawn(ioc, e.Serve(req, "127.0.0.1:5555"), asio::use_future);
  ioc.run();
  return fut.get();
}

HandlerFunc tag(std::vector<std::string>& trace, std::string name) {
  // The trace is held by reference and has to outlive the engine, while the name is copied.
  // Captures live in the closure, not in the coroutine frame, so the handler must stay alive while
  // Next is awaited.
  return [&trace, name](Context& c) -> asio::awaitable<void> {
    trace.push_back(name + ">");
    co_await c.Next();
    trace.push_back("<" + name);
  };
}

TEST(Engine, ChainOrderGroupsAndAbort) {
  std::vector<std::string> trace;
  Engine e(Mode::Release);
  e.Use(tag(trace, "global"));
  auto api = e.Group("/api", {tag(trace, "group")});
  api.GET("/open", [&](Context& c) -> asio::awaitable<void> {
    trace.push_back("open");
    c.JSON(200, "{}");
    co_return;
  });
  // The empty prefix adds a handler without changing the path, so the route below is /api/closed.
  auto locked = api.Group("", {[&](Context& c) -> asio::awaitable<void> {
                            c.AbortWithStatusJSON(401, "{\"no\":1}");
                            co_return;
                          }});
  locked.GET("/closed", [&](Context&) -> asio::awaitable<void> {
    trace.push_back("must not run");
    co_return;
  });

  auto r = serve(e, bhttp::verb::get, "/api/open");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(trace, (std::vector<std::string>{"global>", "group>", "open", "<group", "<global"}));

  trace.clear();
  r = serve(e, bhttp::verb::get, "/api/closed");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "{\"no\":1}");
  // Aborting keeps the later handlers from running, but the middlewares already entered still
  // finish the code after their Next.
  EXPECT_EQ(trace, (std::vector<std::string>{"global>", "group>", "<group", "<global"}));
}

// A middleware may return without calling Next: the rest of the chain still runs, and before
// the code that an outer middleware has after its own Next.
TEST(Engine, ChainGoesOnAfterAMiddlewareThatSkipsNext) {
  std::vector<std::string> trace;
  Engine e(Mode::Release);
  e.Use(tag(trace, "outer"));
  e.Use([&](Context&) -> asio::awaitable<void> {
    trace.push_back("quiet");
    co_return;
  });
  e.Use(tag(trace, "inner"));
  e.GET("/x", [&](Context& c) -> asio::awaitable<void> {
    trace.push_back("x");
    c.JSON(200, "{}");
    co_return;
  });
  auto r = serve(e, bhttp::verb::get, "/x");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(trace,
            (std::vector<std::string>{"outer>", "quiet", "inner>", "x", "<inner", "<outer"}));

  trace.clear();
  r = serve(e, bhttp::verb::get, "/none");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(trace, (std::vector<std::string>{"outer>", "quiet", "inner>", "<inner", "<outer"}));
}

TEST(Engine, UnwrittenAnswerKeepsItsStatusWithEmptyBody) {
  Engine e(Mode::Release);
  e.GET("/x", [](Context& c) -> asio::awaitable<void> {
    c.Status(204);
    co_return;
  });
  auto r = serve(e, bhttp::verb::get, "/x");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
}

TEST(Engine, NotFoundRunsGlobalMiddlewaresOnly) {
  std::vector<std::string> trace;
  Engine e(Mode::Release);
  e.Use(tag(trace, "global"));
  e.Group("/api", {tag(trace, "group")}).GET("/health", [](Context&) -> asio::awaitable<void> {
    co_return;
  });
  // The path exists for GET only: another method is answered 404 rather than 405, and the group's
  // middleware stays out although the prefix matches.
  auto r = serve(e, bhttp::verb::post, "/api/health");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found");
  EXPECT_EQ(trace, (std::vector<std::string>{"global>", "<global"}));
}

TEST(Engine, RedirectRules) {
  Engine e(Mode::Release);
  auto noop = [](Context&) -> asio::awaitable<void> { co_return; };
  e.GET("/a", noop);
  e.GET("/dir/", noop);
  e.POST("/p", noop);
  struct Row {
    bhttp::verb method;
    std::string target;
    int status;
    std::string location;
  };
  // A redirect needs a route of the same method that differs by one trailing slash, which is why
  // "/a//" is not sent to "/a". GET gets 301; POST gets 307, which tells the client to repeat the
  // method and body. The query is kept: "/p/?q" leads to "/p?q".
  const Row rows[] = {
      {bhttp::verb::get, "/a/", 301, "/a"},
      {bhttp::verb::get, "/dir", 301, "/dir/"},
      {bhttp::verb::post, "/p/?q", 307, "/p?q"},
      {bhttp::verb::head, "/a/", 404, ""},  // no HEAD routes at all
      {bhttp::verb::get, "/", 404, ""},
      {bhttp::verb::get, "/a%20b/", 404, ""},
      {bhttp::verb::get, "/a//", 404, ""},
  };
  for (const auto& row : rows) {
    auto r = serve(e, row.method, row.target);
    EXPECT_EQ(r.status, row.status) << row.target;
    std::string location;
    for (auto& [k, v] : r.headers) {
      if (k == "Location") location = v;
    }
    EXPECT_EQ(location, row.location) << row.target;
  }
  // The link in the body is for GET; the redirected POST has an empty one.
  auto r = serve(e, bhttp::verb::get, "/a/");
  EXPECT_EQ(r.body, "<a href=\"/a\">Moved Permanently</a>.\n\n");
  r = serve(e, bhttp::verb::post, "/p/");
  EXPECT_EQ(r.body, "");
}

TEST(Engine, MatchesTheDecodedPath) {
  Engine e(Mode::Release);
  e.GET("/a b", [](Context& c) -> asio::awaitable<void> {
    c.JSON(200, "\"" + c.Path() + "|" + c.RawQuery() + "\"");
    co_return;
  });
  // Only the path is decoded: "%20" matches the space in the route, while "%41" in the query
  // reaches the handler unchanged. A broken escape in the path is answered 400.
  auto r = serve(e, bhttp::verb::get, "/a%20b?x=%41");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "\"/a b|x=%41\"");
  EXPECT_EQ(serve(e, bhttp::verb::get, "/a%zz").status, 400);
}

TEST(ClientIP, ForwardingHeadersThenPeer) {
  struct Row {
    std::string remote;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string client;
  };
  // The leftmost forwarded address is taken if the whole list parses. One bad entry, even after a
  // good one, discards the list, and then X-Real-IP and lastly the peer are used. If the peer
  // itself is no address, the result is empty whatever the headers say.
  const Row rows[] = {
      {"127.0.0.1:5555", {{"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}}, "203.0.113.7"},
      {"127.0.0.1:5555", {{"X-Forwarded-For", " 203.0.113.7 ,10.0.0.1 "}}, "203.0.113.7"},
      {"127.0.0.1:5555",
       {{"X-Forwarded-For", "junk, 10.0.0.1"}, {"X-Real-IP", "198.51.100.2"}},
       "198.51.100.2"},
      {"127.0.0.1:5555", {{"X-Forwarded-For", "10.0.0.1, junk"}}, "127.0.0.1"},
      {"[2001:db8::1]:5555", {}, "2001:db8::1"},
      {"not-an-ip:5555", {{"X-Forwarded-For", "203.0.113.7"}}, ""},
  };
  // The Context is given a pointer to this empty chain, so the chain is declared outside the loop
  // and outlives each Context.
  HandlersChain none;
  for (const auto& row : rows) {
    Request req(bhttp::verb::get, "/", 11);
    for (auto& [k, v] : row.headers) req.set(k, v);
    Context c(req, "/", "", row.remote, &none, false);
    EXPECT_EQ(ClientIP(c), row.client) << row.remote;
  }
}

}  // namespace
}  // namespace vyn::http
