#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
  // CertsDir joined with name and cleaned lexically, like AutocertCacheDir. The result is not
  // confined to CertsDir: an absolute name is read as relative to it, and ".." elements may
  // climb out of it.
  std::string CertsPath(std::string_view name) const;
};

// Loads ".env" (ignoring its failures), then reads and validates the environment.
Result<Config> Load(std::string_view agentName, std::string_view agentVersion);

// Sets the variables of a .env file that the environment does not already hold. A variable
// that is set but empty counts as held. A malformed file sets nothing at all.
Status LoadEnvFile(const std::string& path);

// The assignments of a .env file in file order, repeated names included (the last one wins
// when they are applied). A statement without a separator at the very end of the file comes
// out with an empty name, which cannot be set. Any malformed statement fails the whole text.
using EnvAssignments = std::vector<std::pair<std::string, std::string>>;
Result<EnvAssignments> ParseEnv(std::string_view text);

// Decimal integer in the signed 64-bit range: optional sign, one or more ASCII digits.
Result<std::int64_t> ParseInt(std::string_view text);

}  // namespace vyn::config
