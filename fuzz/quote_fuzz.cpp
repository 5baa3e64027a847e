// Quoting for log lines and messages, and the access-log line built around it. A quoted text
// has no control byte and no invalid UTF-8 left in it, and reading its escapes back gives the
// text exactly: nothing a client sends can forge a line or hide what it sent.
//
// After the plain text, the input's NUL-separated fields make a request for the access log:
// method, target (percent-decoded as the engine does), X-Forwarded-For, X-Real-IP, peer address.
#include <arpa/inet.h>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/quote.hpp"
#include "base/utf8.hpp"
#include "check.hpp"
#include "http/access_log.hpp"
#include "http/path.hpp"

namespace {

namespace asio = boost::asio;
namespace http = vyn::http;

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads the escapes that QuoteText writes; nothing for anything else.
std::optional<std::string> unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (q[i] == '"') return std::nullopt;
    if (q[i] != '\\') {
      out += q[i];
      continue;
    }
    if (++i == q.size()) return std::nullopt;
    std::size_t digits = 0;
    switch (q[i]) {
      case '"':
      case '\\':
        out += q[i];
        continue;
      case 'a':
        out += '\a';
        continue;
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'v':
        out += '\v';
        continue;
      case 'x':
        digits = 2;
        break;
      case 'u':
        digits = 4;
        break;
      case 'U':
        digits = 8;
        break;
      default:
        return std::nullopt;
    }
    if (q.size() - i - 1 < digits) return std::nullopt;
    char32_t value = 0;
    for (std::size_t k = 1; k <= digits; ++k) {
      int d = hex(q[i + k]);
      if (d < 0) return std::nullopt;
      value = value * 16 + static_cast<char32_t>(d);
    }
    i += digits;
    if (digits == 2) {
      out += static_cast<char>(value);
    } else {
      if (value > 0x10FFFF || (value >= 0xD800 && value < 0xE000)) return std::nullopt;
      vyn::AppendUtf8(out, value);
    }
  }
  return out;
}

void checkQuoted(std::string_view text) {
  std::string quoted = vyn::QuoteText(text);
  const auto* p = reinterpret_cast<const unsigned char*>(quoted.data());
  for (std::size_t i = 0; i < quoted.size();) {
    char32_t cp = 0;
    std::size_t len = vyn::DecodeUtf8(p + i, quoted.size() - i, cp);
    FUZZ_CHECK(len > 0 && cp >= 0x20 && cp != 0x7F && !(cp >= 0x80 && cp <= 0x9F));
    FUZZ_CHECK(cp != 0x2028 && cp != 0x2029);
    i += len;
  }
  auto back = unquote(quoted);
  FUZZ_CHECK(back && *back == text);
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t nul = s.find('\0');
    out.push_back(s.substr(0, nul));
    if (nul == std::string_view::npos) return out;
    s.remove_prefix(nul + 1);
  }
}

// The access log writes each line with one write to its descriptor; a memory file keeps it for
// reading back.
int logFile() {
  static int fd = memfd_create("access-log", 0);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(ftruncate(fd, 0) == 0 && lseek(fd, 0, SEEK_SET) == 0);
  return fd;
}

std::string readLog(int fd) {
  std::string out;
  char buf[4096];
  FUZZ_CHECK(lseek(fd, 0, SEEK_SET) == 0);
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

void checkAccessLog(std::string_view input) {
  auto f = fields(input);
  f.resize(5);
  http::Request req;
  req.version(11);
  if (!fuzz::IsToken(f[0])) f[0] = "GET";
  req.method_string(f[0]);
  std::string_view target = f[1];
  std::string_view rawPath = target.substr(0, target.find('?'));
  std::string rawQuery(target.size() > rawPath.size() ? target.substr(rawPath.size() + 1) : "");
  auto path = http::PercentDecode(rawPath);
  if (!path) return;
  if (!f[2].empty()) req.set("X-Forwarded-For", f[2]);
  if (!f[3].empty()) req.set("X-Real-IP", f[3]);

  int fd = logFile();
  std::string clientIP;
  http::HandlersChain chain = {http::AccessLogger({.fd = fd, .color = input.size() % 2 == 1}),
                               [&](http::Context& c) -> asio::awaitable<void> {
                                 clientIP = http::ClientIP(c);
                                 c.JSON(200, "{}");
                                 co_return;
                               }};
  http::Context ctx(req, *path, rawQuery, std::string(f[4]), &chain, false);
  asio::io_context ioc;
  asio::co_spawn(ioc, ctx.Next(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ioc.run();

  // The client address is one that parses, or nothing.
  if (!clientIP.empty()) {
    unsigned char buf[16];
    FUZZ_CHECK(inet_pton(AF_INET, clientIP.c_str(), buf) == 1 ||
               inet_pton(AF_INET6, clientIP.c_str(), buf) == 1);
  }
  std::string line = readLog(fd);
  FUZZ_CHECK(line.starts_with(http::kAccessLogTag));
  FUZZ_CHECK(line.find('\n') == line.size() - 1);
  std::string shown = rawQuery.empty() ? *path : *path + "?" + rawQuery;
  FUZZ_CHECK(line.ends_with(" " + vyn::QuoteText(shown) + "\n"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  checkQuoted(text);
  checkAccessLog(text);
  return 0;
}
