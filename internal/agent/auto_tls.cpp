// HTTPS with certificates obtained on demand over ACME, and the HTTP-01 challenge listener on
// port 80.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>

#include "acme/client_hello.hpp"
#include "acme/manager.hpp"
#include "agent/filtered_log.hpp"
#include "agent/server.hpp"
#include "async/wakeup.hpp"
#include "base/log.hpp"
#include "http/authority.hpp"

namespace vyn::agent {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kChallengePrefix = "/.well-known/acme-challenge/";

void plainText(http::Context& c, int status, std::string body, bool nosniff) {
  if (nosniff) c.SetHeader("X-Content-Type-Options", "nosniff");
  c.Data(status, "text/plain; charset=utf-8", std::move(body));
}

// The Host header with its port, if any, replaced by 443.
std::string httpsHost(std::string_view host) {
  size_t colon = host.rfind(':');
  size_t bracket = host.rfind(']');
  bool hasPort =
      colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
  if (!hasPort) return std::string(host);
  return std::string(host.substr(0, colon)) + ":443";
}

// A hello is a few hundred bytes; one that has not ended by this many is no TLS client at all.
constexpr std::size_t kMaxHello = 64 * 1024;

// How long a handshake waits for a certificate that is being obtained. An issuance usually takes
// seconds; a client rarely waits longer than this, and a stalled authority must not hold
// connections (and their descriptors) until the issuance itself gives up.
constexpr std::chrono::seconds kCertificateWait{60};

// The alert for a failure on the server's side, which a certificate it cannot have is.
constexpr std::uint8_t kAlertInternalError = 80;

struct ReadHello {
  acme::ClientHello hello;
  std::string bytes;  // everything read so far: OpenSSL reads it before the socket
};

Error closedError(const http::Connection& c, const boost::system::error_code& ec) {
  if (c.timedOut) return Error("i/o timeout", ErrorKind::Closed);
  if (ec == asio::error::connection_reset) {
    return Error("read: connection reset by peer", ErrorKind::Closed);
  }
  return Error("EOF", ErrorKind::Closed);
}

// Reads the client hello as its bytes arrive, within the deadline the connection has already.
// The bytes are taken off the socket rather than peeked at: a partial hello leaves the socket
// readable, and peeking again would busy the loop until the rest came.
asio::awaitable<Result<ReadHello>> readHello(http::Connection& c) {
  ReadHello read;
  std::size_t have = 0;
  for (;;) {
    // Grown as needed: a stalled client holds only what it sent.
    read.bytes.resize(std::min(kMaxHello, std::max<std::size_t>(2 * have, 2048)));
    auto [ec, n] = co_await c.socket().async_read_some(
        asio::buffer(read.bytes.data() + have, read.bytes.size() - have),
        asio::as_tuple(asio::use_awaitable));
    if (ec) co_return closedError(c, ec);
    have += n;
    switch (acme::ParseClientHello(std::string_view(read.bytes.data(), have), read.hello)) {
      case acme::HelloStatus::Ok:
        read.bytes.resize(have);
        co_return read;
      case acme::HelloStatus::NotHandshake:
        co_return Error("tls: first record does not look like a TLS handshake",
                        ErrorKind::Unserved);
      case acme::HelloStatus::NeedMore:
        if (have == kMaxHello) {
          co_return Error("tls: first record does not look like a TLS handshake",
                          ErrorKind::Unserved);
        }
        break;
    }
  }
}

// Ends a handshake that has not begun on the server's side with a fatal alert in a plaintext
// record, so that the client learns it failed instead of seeing the connection drop. Nothing
// was written before, so the seven bytes go into the empty send buffer without waiting.
void sendFatalAlert(http::Connection& c, std::uint8_t description) {
  const std::array<std::uint8_t, 7> record = {21, 3, 3, 0, 2, 2, description};
  boost::system::error_code ignored;
  c.socket().send(asio::buffer(record), 0, ignored);
}

// Unhooks the connection's expiry and shutdown from a wait that is over, however it ended.
struct WaitHooks {
  http::Connection& c;
  ~WaitHooks() {
    c.onExpire = nullptr;
    c.onShutdown = nullptr;
  }
};

// The certificate for the hello, waiting at most kCertificateWait for one being obtained. The
// connection's deadline watch ends the wait, as does a shutdown of the server, which then need
// not wait for the issuance.
asio::awaitable<Result<std::shared_ptr<const acme::Certified>>> waitForCertificate(
    http::Connection& c, acme::Manager& manager, const acme::ClientHello& hello,
    const TimeSource& clock) {
  async::Wakeup giveUp(c.socket().get_executor());
  http::StepDeadline waiting(c, clock.Now() + kCertificateWait);
  c.onExpire = [&waiting, waker = giveUp.Waker()](TimePoint) {
    waiting.Extend(kNever);
    waker.Wake();
  };
  c.onShutdown = [waker = giveUp.Waker()] { waker.Wake(); };
  WaitHooks hooks{c};
  co_return co_await manager.GetCertificate(hello, giveUp);
}

}  // namespace

http::HandlerFunc challengeHandler(std::shared_ptr<acme::Manager> manager) {
  return [manager](http::Context& c) -> asio::awaitable<void> {
    std::string_view path = c.Path();
    std::string_view host = http::RequestAuthority(c.Req());
    if (path.starts_with(kChallengePrefix)) {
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
    auto method = c.Req().method();
    if (method != http::bhttp::verb::get && method != http::bhttp::verb::head) {
      plainText(c, 400, "Use HTTPS\n", true);
      co_return;
    }
    std::string_view target =
        http::SplitRequestTarget({c.Req().target().data(), c.Req().target().size()}).originForm;
    std::string location = "https://" + httpsHost(host) + std::string(target);
    c.Resp() = http::Redirect(302, location, method);
    co_return;
  };
}

http::CertificateChooser Server::autoCertChooser() {
  auto manager = manager_;
  auto clock = settings_.time;
  return [manager, clock](http::Connection& c) -> asio::awaitable<Result<std::string>> {
    auto read = co_await readHello(c);
    if (!read) co_return read.error();
    const acme::ClientHello& hello = read->hello;
    // OpenSSL refuses such a client with the proper alert; no certificate is obtained for it.
    if (!acme::OffersTLS12OrLater(hello)) co_return std::move(read->bytes);
    if (hello.hasALPN) {
      bool offered = false;
      for (const auto& p : hello.alpn) offered = offered || p == "h2" || p == "http/1.1";
      if (!offered) {
        co_return Error("tls: client requested unsupported application protocols",
                        ErrorKind::Unserved);
      }
    }
    auto cert = co_await waitForCertificate(c, *manager, hello, *clock);
    if (!cert) {
      sendFatalAlert(c, kAlertInternalError);
      co_return cert.error();
    }
    if (!(*cert)->UseOn(c.tls->native_handle())) {
      sendFatalAlert(c, kAlertInternalError);
      co_return Error("tls: the certificate cannot be used");
    }
    co_return std::move(read->bytes);
  };
}

Status Server::runAutoTLS() {
  acme::ManagerOptions mo;
  mo.domain = config.TLSDomain;
  mo.cacheDir = config.AutocertCacheDir();
  mo.directoryURL = config.ACMEDirectoryURL;
  mo.caFile = config.ACMECAFile;
  mo.time = settings_.time;
  if (auto m = settings_.metrics) {
    mo.onOutcome = [m](std::string_view kind, acme::OrderOutcome outcome) {
      m->Certificate(kind, acme::OutcomeName(outcome));
    };
  }
  manager_ = std::make_shared<acme::Manager>(std::move(mo), startACMELoop());
  if (settings_.metrics) {
    settings_.metrics->WatchCertificates([manager = manager_] {
      std::vector<metrics::CertificateExpiry> served;
      for (const auto& c : manager->ServedCertificates()) {
        auto seconds = [](std::chrono::system_clock::time_point t) {
          return std::chrono::duration<double>(t.time_since_epoch()).count();
        };
        served.push_back({c.name, c.type == acme::KeyType::ECDSA ? "ecdsa" : "rsa",
                          seconds(c.notAfter), seconds(c.nextRenewal)});
      }
      return served;
    });
  }

  filteredLog_ = createFilteredLogger(settings_.time);
  filteredLog_->SetStyle(settings_.logStyle);
  // A public port's routine failures are left out; the rest are limited per reason.
  makeHTTP(config.TLSListenAddr(), [log = filteredLog_.get()](std::string_view line, bool routine) {
    if (!routine) log->Print(line);
  });
  startACMEChallengeServer();
  LogPrint(config.AgentName + " v" + config.AgentVersion + " starting on https://" +
           config.TLSListenAddr());
  LogPrint("TLS enabled with Let's Encrypt for domain: " + config.TLSDomain);
  LogPrint("ACME challenges will be served on port 80");
  return serve(std::nullopt, [this]() -> Result<std::shared_ptr<http::TlsServer>> {
    auto tls = std::make_shared<http::TlsServer>(std::vector<std::string>{"h2", "http/1.1"});
    tls->UseChooser(autoCertChooser());
    if (!config.TLSClientCAFile.empty()) {
      if (auto err = tls->RequireClientCertificates(config.TLSClientCAFile)) return *err;
    }
    return tls;
  });
}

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
  opt.time = settings_.time;
  opt.tick = settings_.tick;
  opt.errorLog = [](std::string_view line, bool) { LogPrint(line); };
  challenge_ = std::make_unique<http::HttpServer>(pool_, *challengeEngine_, std::move(opt));
  challenge_->Start([this] {
    if (auto err = challenge_->Listen()) {
      const std::string& text = err->Message();
      if (err->Kind() == ErrorKind::Conflict) {
        LogPrint(LogLevel::Warning, "WARNING: Cannot bind to port 80 for ACME challenges");
        LogPrint(LogLevel::Warning, "Let's Encrypt certificate generation/renewal may fail");
        LogPrint(LogLevel::Warning, "Fix with: sudo setcap 'cap_net_bind_service=+ep' <binary>");
      } else {
        LogPrint(LogLevel::Error, "ACME challenge server error: " + text);
      }
      return;
    }
    LogPrint("ACME challenge server listening on :80");
    challenge_->Serve([](Status st) {
      if (st) LogPrint(LogLevel::Error, "ACME challenge server error: " + st->Message());
    });
  });
}

}  // namespace vyn::agent
