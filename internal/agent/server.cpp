#include "agent/server.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>

#include "agent/notify.hpp"
#include "base/log.hpp"
#include "http/access_log.hpp"
#include "http/recovery.hpp"

namespace vyn::agent {

namespace asio = boost::asio;

// The one-slot queues that waitForShutdown watches: the listener's error and the first signal.
struct Server::Queues {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> error;
  std::optional<int> signal;

  // Never waits: a second error (or signal) finds the slot taken and is dropped.
  void PutError(Error e) {
    std::lock_guard lock(mu);
    if (!error) error = std::move(e);
    cv.notify_all();
  }
  void PutSignal(int s) {
    std::lock_guard lock(mu);
    if (!signal) signal = s;
    cv.notify_all();
  }
};

namespace {

std::string signalDescription(int sig) {
  return sig == SIGINT    ? "interrupt"
         : sig == SIGTERM ? "terminated"
                          : "signal " + std::to_string(sig);
}

}  // namespace

Server::Server(const config::Config& cfg, ServerSettings settings)
    : settings_(std::move(settings)),
      pool_(settings_.threads, settings_.maxConnections),
      config(cfg),
      router(std::make_unique<http::Engine>(settings_.mode)),
      queues_(std::make_unique<Queues>()) {
  // Without keys of their own (tests), the Config's API_KEY, which reads no file and cannot fail.
  if (!settings_.keys) settings_.keys = std::make_shared<LiveKeys>(*LoadKeys(cfg.APIKey, ""));
}

Server::~Server() {
  stopACME();
  pool_.Stop();
  // Only now, with no io thread left to re-arm it.
  if (signals_) {
    boost::system::error_code ec;
    signals_->cancel(ec);
  }
}

std::unique_ptr<Server> NewServer(const config::Config& config, ServerSettings settings) {
  bool color = settings.color;
  LogStyle logStyle = settings.logStyle;
  auto metrics = settings.metrics;
  auto time = settings.time;
  auto s = std::make_unique<Server>(config, std::move(settings));
  // Outermost, so that it sees the 500 that recovery makes of a failed handler.
  if (metrics) s->Router().Use(ObserveRequests(metrics, time));
  http::RecoveryLog().SetStyle(logStyle);
  s->Router().Use(http::Recovery(http::RecoveryLog(), time));
  s->Router().Use(http::AccessLogger({.fd = 1, .color = color, .time = time}));
  return s;
}

void Server::Stop() { queues_->PutSignal(SIGTERM); }

boost::asio::any_io_executor Server::startACMELoop() {
  acmeWork_.emplace(acmeLoop_.get_executor());
  acmeThread_ = std::thread([this] {
    try {
      acmeLoop_.run();
    } catch (const std::exception& e) {
      LogPrint(LogLevel::Error,
               std::string(acme::kErrorPrefix) + "the certificate loop failed: " + e.what());
    }
  });
  return acmeLoop_.get_executor();
}

void Server::stopACME() {
  if (manager_) manager_->Stop();
  acmeWork_.reset();
  acmeLoop_.stop();
  if (acmeThread_.joinable()) acmeThread_.join();
}

void Server::makeHTTP(const std::string& addr,
                      std::function<void(std::string_view, bool)> errorLog) {
  http::ServerOptions opt;
  opt.addr = addr;
  opt.limits.readTimeout = settings_.timing.readTimeout;
  opt.limits.writeTimeout = settings_.timing.writeTimeout;
  opt.limits.idleTimeout = settings_.timing.idleTimeout;
  opt.bodyMemory = settings_.bodyMemory;
  opt.time = settings_.time;
  opt.tick = settings_.tick;
  opt.errorLog = std::move(errorLog);
  if (settings_.metrics) {
    opt.certificateRefused = [m = settings_.metrics](std::string_view reason) {
      m->ClientCertificateRefused(reason);
    };
  }
  http = std::make_unique<http::HttpServer>(pool_, *router, std::move(opt));
  if (settings_.metrics) {
    settings_.metrics->WatchConnections(
        [server = http.get()] { return static_cast<double>(server->OpenConnections()); });
  }
}

Status Server::Run() {
  if (auto err = config.EnsureCertsDir()) return err;
  if (config.TLSAuto) return runAutoTLS();
  if (!config.TLSCertFile.empty() && !config.TLSKeyFile.empty()) return runCustomTLS();
  return runHTTP();
}

namespace {
// Every line, routine or not: without automatic certificates the port is the operator's own.
void agentLog(std::string_view line, bool) { LogPrint(line); }
}  // namespace

Status Server::runHTTP() {
  makeHTTP(config.ListenAddr(), agentLog);
  return startServer("http://" + config.ListenAddr());
}

Status Server::runCustomTLS() {
  makeHTTP(config.TLSListenAddr(), agentLog);
  LogPrint(config.AgentName + " v" + config.AgentVersion + " starting on https://" +
           config.TLSListenAddr());
  LogPrint("TLS enabled with custom certificates");
  return startServerTLS(config.TLSCertFile, config.TLSKeyFile);
}

Status Server::startServer(const std::string& url) {
  return serve(config.AgentName + " v" + config.AgentVersion + " starting on " + url, nullptr);
}

Status Server::startServerTLS(const std::string& certFile, const std::string& keyFile) {
  return serve(
      std::nullopt, [this, certFile, keyFile]() -> Result<std::shared_ptr<http::TlsServer>> {
        auto tls = std::make_shared<http::TlsServer>(std::vector<std::string>{"h2", "http/1.1"});
        if (auto err = tls->LoadFiles(certFile, keyFile)) return *err;
        if (!config.TLSClientCAFile.empty()) {
          if (auto err = tls->RequireClientCertificates(config.TLSClientCAFile)) return *err;
        }
        // Before the first connection is accepted, so before the first scrape.
        if (settings_.metrics && tls->Loaded()) {
          const http::ServedCertificate& c = *tls->Loaded();
          std::vector<metrics::CertificateExpiry> served{
              {c.name, c.keyType, static_cast<double>(c.notAfter)}};
          settings_.metrics->WatchCertificates([served] { return served; });
        }
        return tls;
      });
}

Status Server::serve(std::optional<std::string> startLine, MakeTls makeTls) {
  Queues& queues = *queues_;
  subscribeSignals();
  pool_.Start();
  http->Start([this, startLine, makeTls, &queues] {
    if (startLine) LogPrint(*startLine);
    if (http->ShuttingDown()) return;
    if (auto err = http->Listen()) {
      queues.PutError(*err);
      return;
    }
    if (makeTls) {
      auto tls = makeTls();
      if (!tls) {
        queues.PutError(tls.error());
        return;
      }
      http->UseTLS(std::move(*tls));
    }
    http->Serve([&queues](Status st) {
      if (st) queues.PutError(*st);
    });
    // Only now does a connection get an answer.
    Notifier(settings_.notifySocket).Notify("READY=1");
  });
  return waitForShutdown(queues);
}

Status Server::waitForShutdown(Queues& queues) {
  std::unique_lock lock(queues.mu);
  queues.cv.wait(lock, [&] { return queues.error || queues.signal; });
  if (queues.error) return Error::Wrap("server error: ", *queues.error);
  int sig = *queues.signal;
  lock.unlock();

  LogPrint("Received signal " + signalDescription(sig) + ", shutting down...");
  Notifier(settings_.notifySocket).Notify("STOPPING=1");
  // An order in progress is given up: handshakes waiting for it fail now instead of holding
  // the stop until its end.
  stopACME();
  auto deadline = http->time().Now() + settings_.timing.shutdownTimeout;
  if (auto err = http->Shutdown(deadline)) return Error::Wrap("shutdown error: ", *err);
  LogPrint("Server stopped");
  return std::nullopt;
}

void Server::subscribeSignals() {
  // Subscribed before the listener task starts, so that a signal sent as soon as the start-up
  // line appears already stops the agent gracefully. The subscription stays for the life of
  // the server: later signals are absorbed instead of ending the process mid-shutdown.
  signals_ = std::make_unique<asio::signal_set>(pool_.Main(), SIGINT, SIGTERM, SIGHUP);
  armSignals();
}

void Server::armSignals() {
  signals_->async_wait([this](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    if (sig == SIGHUP) {
      reloadKeys();
    } else {
      queues_->PutSignal(sig);
    }
    armSignals();
  });
}

void Server::reloadKeys() {
  if (config.APIKeysFile.empty()) {
    LogPrint("Received SIGHUP: no API_KEYS_FILE to read again");
    return;
  }
  const Notifier notifier(settings_.notifySocket);
  notifier.Notify("RELOADING=1");
  Result<KeyRing> ring = LoadKeys(config.APIKey, config.APIKeysFile);
  if (ring) {
    const std::size_t n = ring->Entries().size();
    settings_.keys->Set(std::move(*ring));
    LogPrint("Received SIGHUP: " + std::to_string(n) + " keys in use from now on");
  } else {
    LogPrint(LogLevel::Error,
             "ERROR: Received SIGHUP, but the keys in use stay: " + ring.error().Message());
  }
  notifier.Notify("READY=1");
}

}  // namespace vyn::agent
