/*
 * Derives addresses, paths and the TLS switch from the settings on each call, storing nothing.
 */
#include "agent/config/config.hpp"

#include "agent/config/path.hpp"

namespace vyn::config {

std::string Config::ListenAddr() const { return APIHost + ":" + std::to_string(APIPort); }

std::string Config::TLSListenAddr() const { return APIHost + ":" + std::to_string(TLSPort); }

std::string Config::AutocertCacheDir() const { return JoinPath(CertsDir, "autocert"); }

// A certificate file without its key file, or the reverse, counts as TLS off.
bool Config::IsTLSEnabled() const {
  return TLSAuto || (!TLSCertFile.empty() && !TLSKeyFile.empty());
}

std::string Config::CertsPath(std::string_view name) const { return JoinPath(CertsDir, name); }

}  // namespace vyn::config
