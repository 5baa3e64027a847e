/*
 * Carries one HTTP request per call over a TLS connection of its own and hands back the status,
 * headers and body. NewHttpsTransport prepares the shared TLS context through Init before anyone
 * can call Send. Send splits the URL, then resolves, connects, shakes hands, writes and reads in
 * turn, and the first of these steps that fails ends it with an error. No connection is kept for
 * the next request.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <cctype>

#include "acme/transport.hpp"

namespace vyn::acme {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ip = asio::ip;
// Failures come back as an error code in the awaited tuple rather than as an exception, hence the
// check after each step in Send.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

struct Url {
  std::string host, port, target;
};

Result<Url> parseUrl(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) return Error("not an https URL: " + std::string(url));
  url.remove_prefix(kScheme.size());
  size_t slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  Url u;
  u.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  u.port = "443";
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error("bad host in URL: " + std::string(url));
    u.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size() && authority[close + 1] == ':') {
      u.port = std::string(authority.substr(close + 2));
    }
  } else {
    size_t colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) u.port = std::string(authority.substr(colon + 1));
  }
  if (u.host.empty()) return Error("no host in URL: " + std::string(url));
  return u;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

class HttpsTransport final : public Transport {
 public:
  HttpsTransport(asio::any_io_executor ex, TransportTimeouts timeouts)
      : ex_(std::move(ex)), ctx_(asio::ssl::context::tls_client), timeouts_(timeouts) {}

  Status Init(const std::string& caFile) {
    boost::system::error_code ec;
    ctx_.set_default_verify_paths(ec);
    // The file adds roots to the default ones and does not replace them.
    if (!caFile.empty()) {
      ctx_.load_verify_file(caFile, ec);
      if (ec) return Error("ACME CA file " + caFile + ": " + ec.message());
    }
    // Streams copy this mode when they are created, so it has to be set before the first Send.
    ctx_.set_verify_mode(asio::ssl::verify_peer);
    SSL_CTX_set_min_proto_version(ctx_.native_handle(), TLS1_2_VERSION);
    return std::nullopt;
  }

  asio::awaitable<Result<HttpReply>> Send(std::string method, std::string url, std::string body,
                                          std::string contentType, std::size_t limit) override {
    auto u = parseUrl(url);
    if (!u) co_return u.error();
    // Holds method and url by reference, so neither may be moved from while a later step can still
    // fail.
    auto fail = [&](std::string_view what, const boost::system::error_code& ec) {
      return Error(method + " " + url + ": " + std::string(what) + ": " + ec.message());
    };

    ip::tcp::resolver resolver(ex_);
    auto [rec, endpoints] = co_await resolver.async_resolve(u->host, u->port, tuple_awaitable);
    if (rec) co_return fail("resolve", rec);

    beast::ssl_stream<beast::tcp_stream> stream(ex_, ctx_);
    // Names go out for SNI; an address is checked against the certificate's IP entries.
    if (!SSL_set_tlsext_host_name(stream.native_handle(), u->host.c_str())) {
      co_return Error(method + " " + url + ": cannot set the server name");
    }
    // Chain verification alone would accept a certificate issued for some other host.
    stream.set_verify_callback(asio::ssl::host_name_verification(u->host));
    beast::get_lowest_layer(stream).expires_after(timeouts_.connect);
    auto [cec, ep] =
        co_await beast::get_lowest_layer(stream).async_connect(endpoints, tuple_awaitable);
    if (cec) co_return fail("connect", cec);
    // Restarts the deadline once connected; the handshake, the write and the read share this one
    // allowance.
    beast::get_lowest_layer(stream).expires_after(timeouts_.exchange);
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, tuple_awaitable);
    if (hec) co_return fail("TLS handshake", hec);

    bhttp::request<bhttp::string_body> req(bhttp::string_to_verb(method), u->target, 11);
    // Puts back the brackets parseUrl removed: host "::1" with port 8443 is sent as "[::1]:8443".
    std::string hostHeader = u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host;
    if (u->port != "443") hostHeader += ":" + u->port;
    req.set(bhttp::field::host, hostHeader);
    req.set(bhttp::field::user_agent, "vyn-firewall-agent-acme");
    if (method == "POST") {
      req.set(bhttp::field::content_type, contentType);
      req.body() = std::move(body);
      req.prepare_payload();
    }
    auto [wec, wn] = co_await bhttp::async_write(stream, req, tuple_awaitable);
    if (wec) co_return fail("write", wec);

    beast::flat_buffer buf;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(limit);
    // An answer to HEAD may state a length yet carries no body; without this the read would wait
    // for bytes that never come.
    if (method == "HEAD") parser.skip(true);
    auto [rdec, rn] = co_await bhttp::async_read(stream, buf, parser, tuple_awaitable);
    if (rdec == bhttp::error::body_limit) {
      co_return Error(
          method + " " + url + ": the answer is longer than " + std::to_string(limit) + " bytes",
          ErrorKind::TooLarge);
    }
    if (rdec) co_return fail("read", rdec);
    auto res = parser.release();
    HttpReply reply;
    reply.status = static_cast<int>(res.result_int());
    for (const auto& f : res) {
      // Names are lower-cased because HTTP header names ignore case; if one is repeated, the last
      // value stays.
      reply.headers[lower(std::string_view(f.name_string().data(), f.name_string().size()))] =
          std::string(f.value());
    }
    reply.body = std::move(res.body());
    boost::system::error_code ignored;
    // The reply is complete by now, so a failed shutdown changes nothing.
    beast::get_lowest_layer(stream).socket().shutdown(ip::tcp::socket::shutdown_both, ignored);
    co_return reply;
  }

 private:
  asio::any_io_executor ex_;
  asio::ssl::context ctx_;
  TransportTimeouts timeouts_;
};

}  // namespace

Result<std::unique_ptr<Transport>> NewHttpsTransport(asio::any_io_executor ex,
                                                     const std::string& caFile,
                                                     TransportTimeouts timeouts) {
  auto t = std::make_unique<HttpsTransport>(std::move(ex), timeouts);
  if (auto err = t->Init(caFile)) return *err;
  return std::unique_ptr<Transport>(std::move(t));
}

}  // namespace vyn::acme
