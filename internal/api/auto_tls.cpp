// HTTPS with certificates obtained on demand over ACME, and the HTTP-01 challenge listener on
// port 80.
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "acme/client_hello.hpp"
#include "acme/manager.hpp"
#include "api/filtered_log.hpp"
#include "api/http/authority.hpp"
#include "api/server.hpp"
#include "common/log.hpp"

namespace vyn::api {

namespace asio = boost::asio;

namespace {

// The trailing slash is part of the prefix: what is left of a matching path after it is taken as
// the challenge token.
constexpr std::string_view kChallengePrefix = "/.well-known/acme-challenge/";

void plainText(http::Context& c, int status, std::string body, bool nosniff) {
  if (nosniff) c.SetHeader("X-Content-Type-Options", "nosniff");
  c.Data(status, "text/plain; charset=utf-8", std::move(body));
}

// The Host header with its port, if any, replaced by 443.
std::string httpsHost(std::string_view host) {
  // The last colon starts a port only when it stands after any closing bracket. In "[::1]:80" the
  // colon is at 5 and the bracket at 4, so there is a port; in "[::1]" the last colon, at 2,
  // belongs to the address.
  size_t colon = host.rfind(':');
  size_t bracket = host.rfind(']');
  bool hasPort =
      colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
  // A host without a port goes back as it came, since https implies 443; "example.com:80" becomes
  // "example.com:443".
  if (!hasPort) return std::string(host);
  return std::string(host.substr(0, colon)) + ":443";
}

// Reads the client hello without consuming it; OpenSSL reads it again for the handshake.
asio::awaitable<Result<acme::ClientHello>> peekHello(http::Connection& c) {
  auto& sock = c.socket();
  // Also the upper limit for a hello: one that fills these 64 KiB and is still incomplete is
  // refused below.
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto [ec] = co_await sock.async_wait(asio::ip::tcp::socket::wait_read,
                                         asio::as_tuple(asio::use_awaitable));
    // Expire sets timedOut and closes the socket, which ends this wait with an error; the flag
    // tells a missed deadline from a peer that went away.
    if (ec) co_return Error(c.timedOut ? "i/o timeout" : "EOF");
    // MSG_PEEK leaves the bytes queued, so each pass sees the hello from its first byte again and
    // parses it into a fresh object. A result of 0 means that the peer has closed its side.
    ssize_t n = ::recv(sock.native_handle(), buf.data(), buf.size(), MSG_PEEK);
    if (n <= 0) co_return Error("EOF");
    acme::ClientHello hello;
    switch (acme::ParseClientHello(std::string_view(buf.data(), static_cast<size_t>(n)), hello)) {
      case acme::HelloStatus::Ok:
        co_return hello;
      case acme::HelloStatus::NotHandshake:
        co_return Error("tls: first record does not look like a TLS handshake");
      case acme::HelloStatus::NeedMore:
        // With the buffer full, another peek would show the same bytes, so waiting for more could
        // not complete the hello.
        if (static_cast<size_t>(n) == buf.size()) {
          co_return Error("tls: first record does not look like a TLS handshake");
        }
        break;
    }
    // The rest of the hello is still on its way; the bytes already here keep the socket
    // readable, so wait a moment instead of spinning.
    asio::steady_timer pause(sock.get_executor(), std::chrono::milliseconds(5));
    // The pause's own result does not matter: if the connection is closed meanwhile, the next wait
    // on the socket reports it and ends the loop.
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

// Answers challenge requests from the manager's key authorizations and sends other GET and HEAD
// requests to HTTPS. It never calls Next, so it is meant to be the last handler of its chain. The
// closure shares ownership of the manager.
http::HandlerFunc challengeHandler(std::shared_ptr<acme::Manager> manager) {
  return [manager](http::Context& c) -> asio::awaitable<void> {
    std::string_view path = c.Path();
    std::string_view host = http::RequestAuthority(c.Req());
    if (path.starts_with(kChallengePrefix)) {
      // The host is checked before the token is looked up, so a request for a refused host gets
      // 403 whether or not the token exists.
      if (auto err = manager->CheckHost(host)) {
        plainText(c, 403, err->Message() + "\n", true);
        co_return;
      }
      auto ka = manager->KeyAuthorization(std::string(path.substr(kChallengePrefix.size())));
      if (!ka) {
        plainText(c, 404, std::string(acme::kErrorPrefix) + "certificate cache miss\n", true);
        co_return;
      }
      plainText(c, 200, *ka, false);
      co_return;
    }
    // Clients commonly follow a 302 with GET and drop the body, so a POST or any other method is
    // refused instead of redirected.
    auto method = c.Req().method();
    if (method != http::bhttp::verb::get && method != http::bhttp::verb::head) {
      plainText(c, 400, "Use HTTPS\n", true);
      co_return;
    }
    // Taken from the raw request target, not from c.Path(): that one is percent-decoded and lacks
    // the query, so a target such as "/a%20b?x=1" could not be rebuilt from it.
    std::string_view target =
        http::SplitRequestTarget({c.Req().target().data(), c.Req().target().size()}).originForm;
    std::string location = "https://" + httpsHost(host) + std::string(target);
    c.Resp() = http::Redirect(302, location, method);
    co_return;
  };
}

// Works on the peeked hello before the handshake: version and ALPN are checked first, so that a
// client that could not be served anyway does not set off an order for a certificate. The manager
// is copied when this is called, so manager_ must be set by then.
http::CertificateChooser Server::autoCertChooser() {
  auto manager = manager_;
  return [manager](http::Connection& c) -> asio::awaitable<Status> {
    auto hello = co_await peekHello(c);
    if (!hello) co_return hello.error();
    // OpenSSL refuses such a client with the proper alert; no certificate is obtained for it.
    if (!acme::OffersTLS12OrLater(*hello)) co_return std::nullopt;
    // A client that sends no ALPN at all passes; one that sends it must name a protocol that
    // runAutoTLS gives the TlsServer. A list of "h3" and "h2" passes, "h3" alone does not. Keep
    // the two lists in step.
    if (hello->hasALPN) {
      bool offered = false;
      for (const auto& p : hello->alpn) offered = offered || p == "h2" || p == "http/1.1";
      if (!offered) co_return Error("tls: client requested unsupported application protocols");
    }
    // Obtaining a certificate may take a while; it is bounded by the manager itself.
    c.deadline = http::kNever;
    auto cert = co_await manager->GetCertificate(*hello);
    if (!cert) co_return cert.error();
    if (!(*cert)->UseOn(c.tls->native_handle())) {
      co_return Error("tls: the certificate cannot be used");
    }
    co_return std::nullopt;
  };
}

// The order matters: the metrics callback, the challenge handler and the chooser each copy
// manager_, so it is made first, and makeHTTP is given a pointer to the filtered logger, so that
// exists before it. The challenge listener is started ahead of serve, because obtaining a
// certificate over HTTP-01 depends on port 80 answering.
Status Server::runAutoTLS() {
  acme::ManagerOptions mo;
  mo.domain = config.TLSDomain;
  mo.cacheDir = config.AutocertCacheDir();
  mo.directoryURL = config.ACMEDirectoryURL;
  mo.caFile = config.ACMECAFile;
  if (auto m = settings_.metrics) {
    mo.onOutcome = [m](std::string_view kind, bool ok) { m->Certificate(kind, ok); };
  }
  manager_ = std::make_shared<acme::Manager>(std::move(mo), pool_.Main().get_executor());
  if (settings_.metrics) {
    // The list is built anew at each call, so it follows what the manager serves at that moment.
    // The closure holds a share of the manager, and expiry goes out in seconds, fractions
    // included.
    settings_.metrics->WatchCertificates([manager = manager_] {
      std::vector<metrics::CertificateExpiry> served;
      for (const auto& c : manager->ServedCertificates()) {
        served.push_back({c.name, c.type == acme::KeyType::ECDSA ? "ecdsa" : "rsa",
                          std::chrono::duration<double>(c.notAfter.time_since_epoch()).count()});
      }
      return served;
    });
  }

  filteredLog_ = createFilteredLogger();
  makeHTTP(config.TLSListenAddr(),
           [log = filteredLog_.get()](std::string_view line) { log->Print(line); });
  startACMEChallengeServer();
  LogPrint(config.AgentName + " v" + config.AgentVersion + " starting on https://" +
           config.TLSListenAddr());
  LogPrint("TLS enabled with Let's Encrypt for domain: " + config.TLSDomain);
  LogPrint("ACME challenges will be served on port 80");
  return serve(std::nullopt, [this]() -> Result<std::shared_ptr<http::TlsServer>> {
    auto tls = std::make_shared<http::TlsServer>(std::vector<std::string>{"h2", "http/1.1"});
    tls->UseChooser(autoCertChooser());
    // Client certificates are required only when a CA file is configured; if it cannot be used,
    // the error is returned in place of a TLS server.
    if (!config.TLSClientCAFile.empty()) {
      if (auto err = tls->RequireClientCertificates(config.TLSClientCAFile)) return *err;
    }
    return tls;
  });
}

// Needs manager_, which the handler copies. The engine is kept in a member because the server made
// below is handed a reference to it.
void Server::startACMEChallengeServer() {
  challengeEngine_ = std::make_unique<http::Engine>(http::Mode::Release);
  challengeEngine_->Use(challengeHandler(manager_));
  http::ServerOptions opt;
  opt.addr = ":80";
  // The challenge port is public too: the API's timeouts keep idle or slow clients from
  // holding its connections (and the agent's descriptors) for ever.
  opt.limits.readTimeout = settings_.timing.readTimeout;
  opt.limits.writeTimeout = settings_.timing.writeTimeout;
  opt.limits.idleTimeout = settings_.timing.idleTimeout;
  opt.clock = settings_.clock;
  opt.tick = settings_.tick;
  opt.errorLog = [](std::string_view line) { LogPrint(line); };
  challenge_ = std::make_unique<http::HttpServer>(pool_, *challengeEngine_, std::move(opt));
  // A failure to listen is only logged here and not passed back to runAutoTLS, so HTTPS can still
  // be served, for instance with certificates obtained earlier.
  challenge_->Start([this] {
    if (auto err = challenge_->Listen()) {
      const std::string& text = err->Message();
      // Ports below 1024 are by default closed to unprivileged processes on Linux, hence the hint
      // about the capability.
      if (text.find("permission denied") != std::string::npos ||
          text.find("bind") != std::string::npos) {
        LogPrint("WARNING: Cannot bind to port 80 for ACME challenges");
        LogPrint("Let's Encrypt certificate generation/renewal may fail");
        LogPrint("Fix with: sudo setcap 'cap_net_bind_service=+ep' <binary>");
      } else {
        LogPrint("ACME challenge server error: " + text);
      }
      return;
    }
    LogPrint("ACME challenge server listening on :80");
    challenge_->Serve([](Status st) {
      if (st) LogPrint("ACME challenge server error: " + st->Message());
    });
  });
}

}  // namespace vyn::api
