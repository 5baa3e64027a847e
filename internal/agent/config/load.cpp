#include "agent/config/config.hpp"

namespace vyn::config {

namespace {

// Let's Encrypt's production directory; operators point ACME_DIRECTORY_URL at the staging one
// to try things out.
constexpr const char* kLetsEncryptDirectory = "https://acme-v02.api.letsencrypt.org/directory";

// Reports a bad port under the variable's name while keeping the parser's error as the cause.
Status ReadPort(const Environment& env, const char* name, std::int64_t fallback,
                std::int64_t& port) {
  const std::string text = env.Get(name);
  if (text.empty()) {
    port = fallback;
    return std::nullopt;
  }
  auto parsed = ParseInt(text);
  if (!parsed) return Error::Wrap(std::string("invalid ") + name + ": ", parsed.error());
  port = *parsed;
  return std::nullopt;
}

}  // namespace

Result<Config> Load(std::string_view agentName, std::string_view agentVersion) {
  Environment env = Environment::FromProcess();
  // A missing or broken .env is normal: the environment alone may be complete.
  (void)env.MergeEnvFile(".env");
  return Load(env, agentName, agentVersion);
}

// The steps run in a fixed order and stop at the first failure, which decides the error a user
// sees when several settings are wrong; later variables are then not even read.
Result<Config> Load(const Environment& env, std::string_view agentName,
                    std::string_view agentVersion) {
  auto Env = [&env](const char* name) { return env.Get(name); };
  Config cfg;
  cfg.AgentName = agentName;
  cfg.AgentVersion = agentVersion;

  cfg.APIKey = Env("API_KEY");
  cfg.APIKeysFile = Env("API_KEYS_FILE");
  if (cfg.APIKey.empty() && cfg.APIKeysFile.empty()) {
    return Error("API_KEY environment variable is required");
  }

  cfg.APIHost = Env("API_HOST");
  if (cfg.APIHost.empty()) cfg.APIHost = "0.0.0.0";

  if (auto err = ReadPort(env, "API_PORT", 8080, cfg.APIPort)) return *err;

  cfg.TLSCertFile = Env("TLS_CERT_FILE");
  cfg.TLSKeyFile = Env("TLS_KEY_FILE");
  cfg.TLSAuto = Env("TLS_AUTO") == "true";
  cfg.TLSDomain = Env("TLS_DOMAIN");

  cfg.CertsDir = Env("CERTS_DIR");
  if (cfg.CertsDir.empty()) cfg.CertsDir = "./certs";

  if (auto err = ReadPort(env, "TLS_PORT", 443, cfg.TLSPort)) return *err;

  cfg.ACMEDirectoryURL = Env("ACME_DIRECTORY_URL");
  if (cfg.ACMEDirectoryURL.empty()) cfg.ACMEDirectoryURL = kLetsEncryptDirectory;
  cfg.ACMECAFile = Env("ACME_CA_FILE");

  if (cfg.TLSAuto && cfg.TLSDomain.empty()) {
    return Error("TLS_DOMAIN is required when TLS_AUTO=true");
  }
  cfg.TLSClientCAFile = Env("TLS_CLIENT_CA_FILE");
  if (!cfg.TLSClientCAFile.empty() && !cfg.IsTLSEnabled()) {
    return Error(
        "TLS_CLIENT_CA_FILE is set but HTTPS is not: client certificates need TLS_AUTO=true or "
        "both TLS_CERT_FILE and TLS_KEY_FILE");
  }
  return cfg;
}

}  // namespace vyn::config
