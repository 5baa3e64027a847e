#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vyn::config {

// The agent's settings, built once by Load and read-only afterwards.
struct Config {
  std::string APIHost;
  std::int64_t APIPort = 0;
  std::string APIKey;
  std::string TLSCertFile;
  std::string TLSKeyFile;
  bool TLSAuto = false;
  std::string TLSDomain;
  std::int64_t TLSPort = 0;
  std::string CertsDir;
  std::string AgentName;
  std::string AgentVersion;

  // APIHost ":" APIPort (no brackets are added around an IPv6 host).
  std::string ListenAddr() const;
  // APIHost ":" TLSPort.
  std::string TLSListenAddr() const;
  // CertsDir joined with "autocert", cleaned lexically.
  std::string AutocertCacheDir() const;
  bool IsTLSEnabled() const;
  // Creates CertsDir (and the cache directory in automatic mode) when HTTPS is on.
  Status EnsureCertsDir() const;
  // The path of a file inside the certificates directory.
  std::string CertsPath(std::string_view name) const;
};

// Loads ".env" (ignoring its failures), then reads and validates the environment.
Result<Config> Load(std::string_view agentName, std::string_view agentVersion);

// Sets the variables of a .env file that the environment does not already hold.
Status LoadEnvFile(const std::string& path);

// Decimal integer in the signed 64-bit range: optional sign, one or more ASCII digits.
Result<std::int64_t> ParseInt(std::string_view text);

}  // namespace vyn::config
