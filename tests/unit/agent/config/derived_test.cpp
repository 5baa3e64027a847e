/*
 * Covers the values Config computes from its fields: cleaned paths, listen addresses and whether
 * TLS is on. No file or environment variable is read, so each case is plain field values in and
 * text or a flag out.
 */
#include <gtest/gtest.h>

#include "agent/config/config.hpp"

namespace vyn::config {
namespace {

TEST(Config, AutocertCacheDirIsCleaned) {
  // Cleaning works on the text alone. A leading .. stays in a relative path but is dropped at the
  // root, and an empty directory gives a relative path, not /autocert.
  const std::pair<const char*, const char*> rows[] = {
      {"./certs", "certs/autocert"},
      {"certs/", "certs/autocert"},
      {"/var//lib/./vyn/", "/var/lib/vyn/autocert"},
      {"a/../b", "b/autocert"},
      {"a/..", "autocert"},
      {"../../certs", "../../certs/autocert"},
      {"a/../../x", "../x/autocert"},
      {"/../certs", "/certs/autocert"},
      {"/", "/autocert"},
      {".", "autocert"},
      {"", "autocert"},
  };
  for (const auto& [dir, want] : rows) {
    SCOPED_TRACE(dir);
    Config cfg;
    cfg.CertsDir = dir;
    EXPECT_EQ(cfg.AutocertCacheDir(), want);
  }
}

TEST(Config, CertsPathCleansTheJoin) {
  Config cfg;
  cfg.CertsDir = "./certs";
  EXPECT_EQ(cfg.CertsPath("server.pem"), "certs/server.pem");
  // Joined first, then cleaned: in certs/../key.pem the .. cancels certs.
  EXPECT_EQ(cfg.CertsPath("../key.pem"), "key.pem");
  EXPECT_EQ(cfg.CertsPath(""), "certs");
}

TEST(Config, ListenAddressesAddNoBrackets) {
  Config cfg;
  cfg.APIHost = "::";
  cfg.APIPort = -1;
  cfg.TLSPort = 443;
  // Host, colon and port are simply joined, so an IPv6 host stays bare and a port of -1 is printed
  // as it is.
  EXPECT_EQ(cfg.ListenAddr(), ":::-1");
  EXPECT_EQ(cfg.TLSListenAddr(), ":::443");
}

TEST(Config, TLSNeedsAutoOrBothFiles) {
  Config cfg;
  cfg.TLSCertFile = "c.pem";
  EXPECT_FALSE(cfg.IsTLSEnabled());
  cfg.TLSKeyFile = "k.pem";
  EXPECT_TRUE(cfg.IsTLSEnabled());
  cfg.TLSCertFile.clear();
  cfg.TLSAuto = true;
  EXPECT_TRUE(cfg.IsTLSEnabled());
}

}  // namespace
}  // namespace vyn::config
