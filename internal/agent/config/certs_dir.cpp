/*
 * Makes the private directories that TLS needs and stops at the first failure, whose text gets a
 * prefix naming the step; a directory that already exists keeps the mode it has.
 */
#include "agent/config/config.hpp"
#include "agent/config/mkdir_all.hpp"

namespace vyn::config {

namespace {
constexpr mode_t kDirMode = 0700;  // certificates and ACME account keys are private
}  // namespace

Status Config::EnsureCertsDir() const {
  if (!IsTLSEnabled()) return std::nullopt;
  if (auto err = MakeDirAll(CertsDir, kDirMode)) {
    return Error::Wrap("failed to create certs directory: ", *err);
  }
  if (TLSAuto) {
    if (auto err = MakeDirAll(AutocertCacheDir(), kDirMode)) {
      return Error::Wrap("failed to create autocert cache directory: ", *err);
    }
  }
  return std::nullopt;
}

}  // namespace vyn::config
