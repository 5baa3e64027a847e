#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace vyn::config {

// The agent's settings, built once by Load and read-only afterwards.
struct Config {
  std::string APIHost;
  std::int64_t APIPort = 0;
  std::string APIKey;
  // Named keys with scopes, by their digests (LoadKeys); empty: API_KEY alone.
  std::string APIKeysFile;
  std::string TLSCertFile;
  std::string TLSKeyFile;
  bool TLSAuto = false;
  std::string TLSDomain;
  std::int64_t TLSPort = 0;
  std::string CertsDir;
  std::string AgentName;
  std::string AgentVersion;
  // The ACME directory of automatic certificates, and extra PEM roots trusted for its HTTPS.
  std::string ACMEDirectoryURL;
  std::string ACMECAFile;
  // PEM certificates of the CAs whose client certificates the TLS listener accepts; empty: the
  // listener asks for none.
  std::string TLSClientCAFile;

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

// Where settings come from: the process environment as it was at start, with the variables of
// a .env file where the environment lacks them. Taken once, near the start; below that nothing
// reads the environment, and the process environment itself is never changed.
class Environment {
 public:
  static Environment FromProcess();
  // A given set of variables (tests).
  explicit Environment(std::map<std::string, std::string, std::less<>> vars = {})
      : vars_(std::move(vars)) {}

  // Adds the variables of a .env file that are not already held. A variable that is set but
  // empty counts as held. A malformed file adds nothing at all.
  Status MergeEnvFile(const std::string& path);

  std::optional<std::string> Lookup(std::string_view name) const;
  // What a program the agent runs may see ("NAME=value"): PATH and the locale (LANG, LANGUAGE,
  // LC_*), and nothing of the agent's own settings, its key least of all.
  std::vector<std::string> ChildEnvironment() const;
  // The value, or "" when unset: an empty variable is treated like an unset one throughout.
  std::string Get(std::string_view name) const { return Lookup(name).value_or(""); }

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

// Reads and validates the settings.
Result<Config> Load(const Environment& env, std::string_view agentName,
                    std::string_view agentVersion);
// The process environment with ".env" merged (its failures ignored), then Load.
Result<Config> Load(std::string_view agentName, std::string_view agentVersion);

// The assignments of a .env file in file order, repeated names included (the last one wins
// when they are applied). A statement without a separator at the very end of the file comes
// out with an empty name, which cannot be set. Any malformed statement fails the whole text.
using EnvAssignments = std::vector<std::pair<std::string, std::string>>;
Result<EnvAssignments> ParseEnv(std::string_view text);

// Decimal integer in the signed 64-bit range: optional sign, one or more ASCII digits.
Result<std::int64_t> ParseInt(std::string_view text);

}  // namespace vyn::config
