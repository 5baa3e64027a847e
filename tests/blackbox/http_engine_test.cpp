/*
 * Drives a running agent over real connections and checks the status, headers, body and access log
 * line of its answers. Get sends well-formed requests, while RawExchange sends bytes as given, for
 * malformed, oversized or back-to-back requests. Tests that read the log take a mark before the
 * request and then look only at what was written after it. Since the line comes later than the
 * answer, they wait for it through waitLog.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "blackbox/agent_fixture.hpp"

namespace vyn::testing {
namespace {

class Engine : public AgentSuite {};

// Waits for the access log to reach a given length; lines are written after the answer.
std::string waitLog(AgentProcess& agent, size_t mark, size_t lines) {
  // Polls up to 200 times, 10 ms apart, so about two seconds at worst, and returns as soon as
  // enough lines are there.
  for (int i = 0; i < 200; ++i) {
    std::string s = agent.Stdout().substr(mark);
    // Counting newlines means a line still being written doesn't end the wait.
    if (static_cast<size_t>(std::count(s.begin(), s.end(), '\n')) >= lines) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // On a timeout the caller gets whatever was logged, so its own expectation fails and prints it.
  return agent.Stdout().substr(mark);
}

TEST_F(Engine, UnroutedRequestsGetTheFixed404) {
  struct Row {
    std::vector<std::string> args;
    std::string path;
  };
  // Path and method must both match: a known path with another method gets 404 rather than 405,
  // and neither a change of case nor a doubled slash is forgiven.
  const Row rows[] = {
      {{}, "/nope"},
      {{"-X", "POST"}, "/api/health"},
      {{"-X", "DELETE"}, "/api/health"},
      {{"-I"}, "/api/health"},
      {{}, "/API/health"},
      {{"--path-as-is"}, "//api/health"},
      {{"-X", "GET"}, "/api/smtp/block"},
  };
  for (const auto& row : rows) {
    size_t mark = LogMark();
    auto r = Get(row.path, row.args);
    EXPECT_EQ(r.status, 404) << row.path;
    EXPECT_NE(r.headers.find("Content-Type: text/plain\r\n"), std::string::npos) << r.headers;
    // -I sends HEAD, whose answer has no body to compare. The empty() test comes first because
    // args[0] needs an element.
    if (row.args.empty() || row.args[0] != "-I") {
      EXPECT_EQ(r.body, "404 page not found");
    }
    // Waiting here also keeps this row's late line from landing after the next row's mark.
    std::string log = waitLog(*agent_, mark, 1);
    EXPECT_NE(log.find("| 404 |"), std::string::npos) << log;
  }
}

TEST_F(Engine, TrailingSlashRedirectsWithoutAccessLog) {
  struct Row {
    std::vector<std::string> args;
    std::string path;
    int status;
    std::string location;
  };
  // GET is redirected with 301, PUT and POST with 307, which keeps the method and body. The query
  // is carried over byte for byte. In the last row the prefix is tidied: /g<w>//x/../y loses its
  // angle brackets, the doubled slash collapses and x/.. cancels out, leaving /gw/y.
  const Row rows[] = {
      {{}, "/api/health/", 301, "/api/health"},
      {{}, "/api/health/?a=1&b=%20", 301, "/api/health?a=1&b=%20"},
      {{"-X", "PUT"}, "/api/smtp/blocked/?x=1", 307, "/api/smtp/blocked?x=1"},
      {{"-X", "POST"}, "/api/smtp/block/", 307, "/api/smtp/block"},
      {{"-H", "X-Forwarded-Prefix: /gw"}, "/api/health/", 301, "/gw/api/health"},
      {{"-H", "X-Forwarded-Prefix: /g<w>//x/../y"}, "/api/health/", 301, "/gw/y/api/health"},
  };
  size_t mark = LogMark();
  for (const auto& row : rows) {
    auto r = Get(row.path, row.args);
    EXPECT_EQ(r.status, row.status) << row.path;
    EXPECT_NE(r.headers.find("Location: " + row.location + "\r\n"), std::string::npos)
        << row.path << "\n"
        << r.headers;
  }
  // A line that must not appear can't be polled for, so a fixed pause gives a late one time to
  // show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(LogSince(mark), "");
}

TEST_F(Engine, AccessLogLineForm) {
  size_t mark = LogMark();
  Get("/api/health?x=%22q%22");
  std::string log = waitLog(*agent_, mark, 1);
  // No terminal: no colour sequences at all.
  static const std::regex line(
      R"(\[VYN\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| 200 \| {0,12}[^ ]+ \| {7}127\.0\.0\.1 \| GET      "/api/health\?x=%22q%22"\n)");
  // regex_match must cover the whole text, so a second line would fail too. The query is expected
  // as sent, with %22 still encoded.
  EXPECT_TRUE(std::regex_match(log, line)) << "[" << log << "] " << log.size();
  EXPECT_EQ(log.size(), log.find('\n') + 1);
  // The latency column is 13 characters wide ("µ" is one character in two bytes).
  size_t bar = log.find("| 200 | ") + 8;
  std::string column = log.substr(bar, log.find(" | ", bar) - bar);
  size_t chars = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped: of the "µ" bytes C2 B5, only
  // C2 counts.
  for (unsigned char ch : column) chars += (ch & 0xC0) != 0x80;
  EXPECT_EQ(chars, 13u) << log;
}

TEST_F(Engine, ClientAddressFromForwardingHeaders) {
  struct Row {
    std::vector<std::string> headers;
    std::string client;
  };
  // The first entry of X-Forwarded-For wins. If it is no address, the later entries are not tried:
  // X-Real-IP is next, then the peer's own 127.0.0.1.
  const Row rows[] = {
      {{"X-Forwarded-For: 203.0.113.7, 10.0.0.1"}, "203.0.113.7"},
      {{"X-Forwarded-For: junk, 10.0.0.1", "X-Real-IP: 198.51.100.2"}, "198.51.100.2"},
      {{"X-Forwarded-For: junk, 10.0.0.1"}, "127.0.0.1"},
      {{"X-Real-IP: 2001:db8::1"}, "2001:db8::1"},
  };
  for (const auto& row : rows) {
    std::vector<std::string> args;
    for (const auto& h : row.headers) {
      args.push_back("-H");
      args.push_back(h);
    }
    size_t mark = LogMark();
    Get("/api/health", args);
    std::string log = waitLog(*agent_, mark, 1);
    EXPECT_NE(log.find("| " + std::string(15 - std::min<size_t>(15, row.client.size()), ' ') +
                       row.client + " |"),
              std::string::npos)
        << log;
  }
}

TEST_F(Engine, MalformedRequestsGet400AndClose) {
  // In turn: a request line with no target or version, a header without a colon, and a percent
  // escape that isn't hexadecimal.
  for (std::string raw :
       {std::string("BLAH\r\n\r\n"), std::string("GET /api/health HTTP/1.1\r\nBad Header\r\n\r\n"),
        std::string("GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n")}) {
    std::string answer = RawExchange(port_, raw);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << raw << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  }
  std::string big =
      "GET /api/health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n";
  // The exchange in the message runs only when the check fails, so what it prints is a second
  // answer.
  EXPECT_TRUE(RawExchange(port_, big).starts_with("HTTP/1.1 431 ")) << RawExchange(port_, big);
  // The server goes on serving.
  EXPECT_EQ(Get("/api/health").status, 200);
}

TEST_F(Engine, OversizedBodyIsRefusedBeforeAnythingRuns) {
  // The declared length is 64 MiB plus one byte and no body follows, so the refusal has to come
  // from the header alone.
  std::string answer = RawExchange(port_,
                                   "POST /api/smtp/block HTTP/1.1\r\nHost: x\r\nAuthorization: "
                                   "Bearer s3cret key\r\nContent-Length: 67108865\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer;
  EXPECT_TRUE(answer.ends_with(R"({"success":false,"error":"request body too large"})")) << answer;
}

TEST_F(Engine, KeepAliveServesSeveralRequestsOnOneConnection) {
  std::string req = "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n";
  // All three requests go out together, without waiting for an answer in between.
  std::string answer = RawExchange(port_, req + req + req, std::chrono::milliseconds(500));
  size_t count = 0;
  // The ++p steps past the match just found; without it find would return the same position
  // forever.
  for (size_t p = 0; (p = answer.find("HTTP/1.1 200 OK", p)) != std::string::npos; ++p) ++count;
  EXPECT_EQ(count, 3u) << answer;
}

TEST_F(Engine, DualStackWildcard) {
  // -g turns off curl's URL globbing, which would otherwise take the brackets of the IPv6 address
  // for a pattern.
  auto r = Curl({"-g", "http://[::1]:" + std::to_string(port_) + "/api/health"});
  EXPECT_EQ(r.status, 200);
}

}  // namespace
}  // namespace vyn::testing
