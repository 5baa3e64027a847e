/*
 * Writes one access log line per request, plus a line for each error the request gathered.
 * AccessLogger wraps the rest of the handler chain, times it and hands the finished request to
 * writeLine, which builds the text in a buffer of its thread and passes it on in a single call.
 * ClientIP supplies the address shown, from the forwarding headers or else the connection, and
 * remembers the last peer address per thread.
 */
#include "http/access_log.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "async/line_batch.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "http/format.hpp"

namespace vyn::http {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kReset = "\x1b[0m";

bool isIP(std::string_view s, std::string* canonical = nullptr) {
  // inet_pton needs a terminated string, which a view does not promise.
  std::string z(s);
  unsigned char buf[16];
  char text[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, z.c_str(), buf) == 1) {
    if (canonical) *canonical = inet_ntop(AF_INET, buf, text, sizeof text);
    return true;
  }
  if (inet_pton(AF_INET6, z.c_str(), buf) == 1) {
    if (canonical) {
      // An IPv4-mapped peer is shown in its IPv4 form.
      static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (std::equal(buf, buf + 12, kMapped)) {
        *canonical = inet_ntop(AF_INET, buf + 12, text, sizeof text);
      } else {
        *canonical = inet_ntop(AF_INET6, buf, text, sizeof text);
      }
    }
    return true;
  }
  return false;
}

// Items are checked from the last to the first; one that is no address spoils the header.
bool fromForwardHeader(std::string_view value, std::string& out) {
  if (value.empty()) return false;
  std::vector<std::string_view> items;
  size_t i = 0;
  while (true) {
    size_t j = value.find(',', i);
    items.push_back(value.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  for (size_t k = items.size(); k-- > 0;) {
    if (!isIP(TrimSpace(items[k]))) return false;
  }
  // The first item is the result, trimmed but otherwise as the header spells it, not in canonical
  // form.
  out = std::string(TrimSpace(items.front()));
  return true;
}

std::string_view statusColor(int code) {
  if (code >= 200 && code < 300) return "\x1b[97;42m";
  if (code >= 300 && code < 400) return "\x1b[90;47m";
  if (code >= 400 && code < 500) return "\x1b[90;43m";
  // Takes 5xx and also whatever lies outside the ranges above, such as 1xx.
  return "\x1b[97;41m";
}

std::string_view methodColor(std::string_view m) {
  if (m == "GET") return "\x1b[97;44m";
  if (m == "POST") return "\x1b[97;46m";
  if (m == "PUT") return "\x1b[90;43m";
  if (m == "DELETE") return "\x1b[97;41m";
  if (m == "PATCH") return "\x1b[97;42m";
  if (m == "HEAD") return "\x1b[97;45m";
  if (m == "OPTIONS") return "\x1b[90;47m";
  return "\x1b[0m";
}

}  // namespace

bool UseColor(int fd, std::string_view term) { return isatty(fd) && term != "dumb"; }

std::string ClientIP(const Context& c) {
  std::string_view remote = c.RemoteAddr();
  std::string_view host = remote;
  if (!remote.empty() && remote.front() == '[') {
    size_t end = remote.find(']');
    // With no closing bracket the host is empty, which isIP refuses.
    host = remote.substr(1, end == std::string_view::npos ? 0 : end - 1);
  } else if (size_t colon = remote.rfind(':'); colon != std::string_view::npos) {
    host = remote.substr(0, colon);
  }
  // Requests of one connection, and usually of many, come from the same address: its
  // canonical form is worked out once per thread, not once per request.
  thread_local std::string lastHost, lastCanonical;
  // The test for an empty lastHost covers a thread's first call, when an empty host would
  // otherwise match the unset cache.
  if (host != lastHost || lastHost.empty()) {
    std::string canonical;
    // A peer that is no address gives an empty result before the headers are looked at, and the
    // cache keeps its earlier pair.
    if (!isIP(host, &canonical)) return "";
    lastHost = host;
    lastCanonical = std::move(canonical);
  }
  const std::string& canonical = lastCanonical;
  std::string out;
  if (fromForwardHeader(c.Header("X-Forwarded-For"), out)) return out;
  if (fromForwardHeader(c.Header("X-Real-IP"), out)) return out;
  return canonical;
}

namespace {

// Outside the coroutine, so that the buffer is surely the thread's that writes the line.
void writeLine(const AccessLogOptions& options, const asio::any_io_executor& loop, Context& c,
               std::chrono::nanoseconds latency) {
  int status = c.StatusCode();
  std::string_view method = c.Method();
  std::string_view path = c.Path();
  std::string withQuery;
  if (!c.RawQuery().empty()) {
    withQuery = c.Path() + "?" + c.RawQuery();
    // path now views withQuery, which therefore has to live until the line is built.
    path = withQuery;
  }
  std::string_view sc = options.color ? statusColor(status) : "";
  std::string_view mc = options.color ? methodColor(method) : "";
  std::string_view reset = options.color ? kReset : "";
  char code[8];
  std::string_view codeText;
  // The digit arithmetic holds for three digits only, as 404 gives '4', '0', '4'; other values go
  // through snprintf, which pads 7 to "  7".
  if (status >= 100 && status <= 999) {
    code[0] = static_cast<char>('0' + status / 100);
    code[1] = static_cast<char>('0' + status / 10 % 10);
    code[2] = static_cast<char>('0' + status % 10);
    codeText = std::string_view(code, 3);
  } else {
    std::snprintf(code, sizeof code, "%3d", status);
    codeText = code;
  }

  // A line per request: the thread's buffer keeps its memory from one line to the next,
  // unless an unusually long line made it large.
  thread_local std::string line;
  if (line.capacity() > 64 * 1024) std::string().swap(line);
  line.clear();
  line += kAccessLogTag;
  line += ' ';
  line += AccessLogTime(options.time->WallSeconds());
  line += " |"sv;
  // The colour covers the spaces around the code too. Without colour these views are empty and the
  // columns stay the same.
  line += sc;
  line += ' ';
  line += codeText;
  line += ' ';
  line += reset;
  line += "| "sv;
  AppendPadLeft(line, DurationText(latency), 13);
  line += " | "sv;
  AppendPadLeft(line, ClientIP(c), 15);
  line += " |"sv;
  line += mc;
  line += ' ';
  AppendPadRight(line, method, 7);
  line += ' ';
  line += reset;
  line += ' ';
  AppendQuotedText(line, path);
  line += '\n';
  for (size_t i = 0; i < c.Errors().size(); ++i) {
    char num[32];
    std::snprintf(num, sizeof num, "Error #%02zu: ", i + 1);
    line += num;
    line += c.Errors()[i];
    line += '\n';
  }
  // The request line and its error lines go out in one call, as one piece of text.
  async::WriteBatched(loop, options.fd, line);
}

}  // namespace

HandlerFunc AccessLogger(AccessLogOptions options) {
  return [options](Context& c) -> asio::awaitable<void> {
    const TimeSource& time = *options.time;
    const TimePoint start = time.PreciseNow();
    co_await c.Next();
    auto latency = time.PreciseNow() - start;
    // Above a minute the fraction is dropped: 83.4 s is logged as 83 s.
    if (latency > std::chrono::minutes(1)) {
      latency = std::chrono::duration_cast<std::chrono::seconds>(latency);
    }
    writeLine(options, co_await asio::this_coro::executor, c,
              std::chrono::duration_cast<std::chrono::nanoseconds>(latency));
  };
}

}  // namespace vyn::http
