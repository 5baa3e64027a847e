/*
 * Runs the API listener from start-up to stop: Run picks plain HTTP or TLS, builds the HTTP server
 * over the thread pool and blocks its caller until the listener fails or a signal arrives. Binding
 * and accepting happen on the pool, in a task on the listener's strand. That task and the signal
 * handler report through the slots in errors_, on which waitForShutdown sleeps. A signal leads to
 * a graceful shutdown with a deadline, an error to an immediate return.
 */
#include "api/server.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>

#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>
#include <optional>

#include "api/http/access_log.hpp"
#include "api/http/recovery.hpp"
#include "common/log.hpp"

namespace vyn::api {

namespace asio = boost::asio;

// The one-slot queues that waitForShutdown watches: the listener's error and the first signal.
struct Server::ListenerErrors {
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

// Certificate and key are read here, after the port is bound, so the agent's own errors name
// the file rather than a library's internal state.
Result<std::shared_ptr<asio::ssl::context>> loadTLS(const std::string& certFile,
                                                    const std::string& keyFile,
                                                    const std::vector<std::string>& alpn) {
  for (const auto& f : {certFile, keyFile}) {
    std::ifstream in(f);
    if (!in) return Error("open " + f + ": " + std::string(std::strerror(errno)));
  }
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  ctx->use_certificate_chain_file(certFile, ec);
  if (ec) return Error("tls: failed to load certificate " + certFile + ": " + ec.message());
  ctx->use_private_key_file(keyFile, asio::ssl::context::pem, ec);
  if (ec) return Error("tls: failed to load private key " + keyFile + ": " + ec.message());
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    return Error("tls: private key does not match public key");
  }
  // Protocols are offered in the server's order of preference.
  static std::vector<std::string> offered;
  offered = alpn;
  SSL_CTX_set_alpn_select_cb(
      ctx->native_handle(),
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
         unsigned int inlen, void*) -> int {
        // The client's list is a run of length-prefixed names. For 2 "h2" 8 "http/1.1" inlen is
        // 12: i goes from 0 to 3, and the second entry ends exactly at 3 + 1 + 8 = 12. The
        // server's list is the outer loop, so its first name wins whatever order the client sent.
        for (const auto& p : offered) {
          for (unsigned i = 0; i < inlen;) {
            unsigned len = in[i];
            // An entry claiming more bytes than remain ends the scan before anything past the
            // buffer is compared.
            if (i + 1 + len > inlen) break;
            if (len == p.size() && std::equal(p.begin(), p.end(), in + i + 1)) {
              *out = in + i + 1;
              *outlen = static_cast<unsigned char>(len);
              return SSL_TLSEXT_ERR_OK;
            }
            i += 1 + len;
          }
        }
        // With no common protocol the handshake goes on without one being selected.
        return SSL_TLSEXT_ERR_NOACK;
      },
      nullptr);
  return ctx;
}

}  // namespace

// The configuration is kept by reference, so it must outlive the server. The pool and the listener
// do not exist yet; Run makes them.
Server::Server(const config::Config& cfg, http::Mode mode)
    : config(cfg),
      router(std::make_unique<http::Engine>(mode)),
      errors_(std::make_unique<ListenerErrors>()) {}

Server::~Server() {
  // Handlers on the io threads use this object and its members, so the threads must end before any
  // member is destroyed. The pool is null if Run never got as far as making it.
  if (pool_) pool_->Stop();
  // Only now, with no io thread left to re-arm it.
  if (signals_) {
    boost::system::error_code ec;
    signals_->cancel(ec);
  }
}

Result<std::unique_ptr<Server>> NewServer(const config::Config& config) {
  auto mode = http::ModeFromEnv();
  if (!mode) return mode.error();
  auto threads = http::ThreadsFromEnv();
  if (!threads) return threads.error();
  auto s = std::make_unique<Server>(config, *mode);
  // Set before anything calls pool(), which reads the count when it builds the pool.
  s->threads = *threads;
  s->Router().Use(http::Recovery(http::RecoveryLog()));
  s->Router().Use(http::AccessLogger({.fd = 1, .color = http::UseColor(1)}));
  return s;
}

void Server::startThreads() { pool().Start(); }

http::IoPool& Server::pool() {
  if (!pool_) pool_ = std::make_unique<http::IoPool>(threads);
  return *pool_;
}

// Copies the timings, so changes to them after this call do not reach the listener;
// shutdownTimeout is not among them and is read when a signal comes.
void Server::makeHTTP(const std::string& addr) {
  http::ServerOptions opt;
  opt.addr = addr;
  opt.readTimeout = timing.readTimeout;
  opt.writeTimeout = timing.writeTimeout;
  opt.idleTimeout = timing.idleTimeout;
  opt.errorLog = [](std::string_view line) { LogPrint(line); };
  http = std::make_unique<http::HttpServer>(pool(), *router, std::move(opt));
}

Status Server::Run() {
  if (auto err = config.EnsureCertsDir()) return err;
  if (config.TLSAuto) return runAutoTLS();
  // Custom TLS needs both paths, and TLSAuto takes precedence over them.
  if (!config.TLSCertFile.empty() && !config.TLSKeyFile.empty()) return runCustomTLS();
  return runHTTP();
}

Status Server::runHTTP() {
  makeHTTP(config.ListenAddr());
  return startServer("http://" + config.ListenAddr());
}

Status Server::runCustomTLS() {
  makeHTTP(config.TLSListenAddr());
  LogPrint(config.AgentName + " v" + config.AgentVersion + " starting on https://" +
           config.TLSListenAddr());
  LogPrint("TLS enabled with custom certificates");
  return startServerTLS(config.TLSCertFile, config.TLSKeyFile);
}

Status Server::runAutoTLS() {
  // Serving with automatically obtained certificates is not built yet; saying so beats
  // pretending to serve HTTPS without a certificate.
  return Error("automatic certificates (TLS_AUTO=true) are not supported by this build");
}

Status Server::startServer(const std::string& url) {
  // The slots belong to the server, not to this frame, because the listener's callbacks may still
  // report after waitForShutdown has returned.
  ListenerErrors& errors = *errors_;
  subscribeSignals();
  startThreads();
  http->Start([this, url, &errors] {
    LogPrint(config.AgentName + " v" + config.AgentVersion + " starting on " + url);
    // A signal can start the shutdown before this task gets its turn on the strand; listening then
    // would open a port that the shutdown has already dealt with.
    if (http->ShuttingDown()) return;
    if (auto err = http->Listen()) {
      errors.PutError(*err);
      return;
    }
    http->Serve([&errors](Status st) {
      // A normal shutdown passes nullopt, which must not be recorded as an error.
      if (st) errors.PutError(*st);
    });
  });
  return waitForShutdown(errors);
}

Status Server::startServerTLS(const std::string& certFile, const std::string& keyFile) {
  ListenerErrors& errors = *errors_;
  subscribeSignals();
  startThreads();
  http->Start([this, certFile, keyFile, &errors] {
    if (http->ShuttingDown()) return;
    if (auto err = http->Listen()) {
      errors.PutError(*err);
      return;
    }
    // Loaded once the port is bound, so a port already in use is reported ahead of a bad
    // certificate. No connection is accepted until Serve, which needs the context in place first.
    auto tls = loadTLS(certFile, keyFile, {"h2", "http/1.1"});
    if (!tls) {
      errors.PutError(tls.error());
      return;
    }
    http->UseTLS(*tls);
    http->Serve([&errors](Status st) {
      if (st) errors.PutError(*st);
    });
  });
  return waitForShutdown(errors);
}

Status Server::waitForShutdown(ListenerErrors& errors) {
  std::unique_lock lock(errors.mu);
  // The predicate is tested under the lock before sleeping, so a report made before this point is
  // not missed. If both slots are filled, the error wins.
  errors.cv.wait(lock, [&] { return errors.error || errors.signal; });
  if (errors.error) return Error::Wrap("server error: ", *errors.error);
  int sig = *errors.signal;
  // Released before the shutdown blocks: an io thread storing a later signal or error needs this
  // mutex, and connections can only finish while those threads run.
  lock.unlock();

  LogPrint("Received signal " + signalDescription(sig) + ", shutting down...");
  auto deadline = std::chrono::steady_clock::now() + timing.shutdownTimeout;
  if (auto err = http->Shutdown(deadline)) return Error::Wrap("shutdown error: ", *err);
  LogPrint("Server stopped");
  return std::nullopt;
}

void Server::subscribeSignals() {
  // Subscribed before the listener task starts, so that a signal sent as soon as the start-up
  // line appears already stops the agent gracefully. The subscription stays for the life of
  // the server: later signals are absorbed instead of ending the process mid-shutdown.
  signals_ = std::make_unique<asio::signal_set>(pool().Main(), SIGINT, SIGTERM);
  armSignals();
}

void Server::armSignals() {
  // One wait delivers one signal, so the handler arms the next itself. Cancelling the set ends the
  // chain through ec.
  signals_->async_wait([this](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    errors_->PutSignal(sig);
    armSignals();
  });
}

}  // namespace vyn::api
