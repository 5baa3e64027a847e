/*
 * Drives Load from end to end, from environment variables and a .env file to a finished Config or
 * the first error. The order of checks is part of what is tested: the API key, then API_PORT, then
 * TLS_PORT, then the domain that automatic TLS needs. Variables set in a test stay set for its
 * later calls, so several tests change one setting at a time to reach the next check.
 */
#include <gtest/gtest.h>

#include "agent/config/config.hpp"
#include "sandbox.hpp"

namespace vyn::config {
namespace {

using LoadTest = testing::Sandbox;

// The marker for success matches no error text, so a Load that wrongly succeeds shows up as a
// failed comparison instead of a read of a missing error.
std::string LoadError() {
  auto cfg = Load("agent", "1.0");
  return cfg.ok() ? "<no error>" : cfg.error().Message();
}

TEST_F(LoadTest, MissingKeyIsReportedBeforeAnythingElse) {
  // Both ports are bad on purpose: either would be reported here if the key were not checked
  // first.
  Set("API_PORT", "bad");
  Set("TLS_PORT", "bad");
  EXPECT_EQ(LoadError(), "API_KEY environment variable is required");
  Set("API_KEY", "");
  EXPECT_EQ(LoadError(), "API_KEY environment variable is required");
}

TEST_F(LoadTest, BothPortsBadNamesAPIPortWithParserCause) {
  Set("API_KEY", "k");
  Set("API_PORT", "80_80");
  Set("TLS_PORT", "x");
  auto cfg = Load("agent", "1.0");
  ASSERT_FALSE(cfg.ok());
  // An underscore does not group digits, and the bad TLS_PORT goes unmentioned because loading
  // stops at the first error.
  EXPECT_EQ(cfg.error().Message(), R"(invalid API_PORT: parsing "80_80": invalid syntax)");
  ASSERT_NE(cfg.error().Cause(), nullptr);
  EXPECT_EQ(cfg.error().Cause()->Message(), R"(parsing "80_80": invalid syntax)");
}

TEST_F(LoadTest, BadTLSPortComesBeforeMissingDomain) {
  Set("API_KEY", "k");
  Set("TLS_AUTO", "true");
  Set("TLS_PORT", "99999999999999999999");
  EXPECT_EQ(LoadError(), R"(invalid TLS_PORT: parsing "99999999999999999999": value out of range)");
  // Without the variable the port falls back to its default, which lets the load get as far as the
  // domain check.
  Unset("TLS_PORT");
  EXPECT_EQ(LoadError(), "TLS_DOMAIN is required when TLS_AUTO=true");
}

TEST_F(LoadTest, OnlyLowerCaseTrueTurnsOnAutoTLS) {
  Set("API_KEY", "k");
  // Other spellings, including one with a trailing blank, are not errors: automatic TLS just stays
  // off, and so no domain is asked for.
  for (const char* text : {"TRUE", "1", "true "}) {
    SCOPED_TRACE(text);
    Set("TLS_AUTO", text);
    auto cfg = Load("agent", "1.0");
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    EXPECT_FALSE(cfg->TLSAuto);
  }
}

TEST_F(LoadTest, DefaultsAndVerbatimValues) {
  // The key and the domain keep their blanks and letter case. The empty API_HOST, by contrast, is
  // treated as unset and gives the default 0.0.0.0.
  Set("API_KEY", " key ");
  Set("API_HOST", "");
  Set("TLS_DOMAIN", "Example.COM ");
  auto cfg = Load("vyn-firewall-agent", "0.1.1");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ(cfg->APIKey, " key ");
  EXPECT_EQ(cfg->TLSDomain, "Example.COM ");
  EXPECT_EQ(cfg->ListenAddr(), "0.0.0.0:8080");
  EXPECT_EQ(cfg->TLSListenAddr(), "0.0.0.0:443");
  EXPECT_EQ(cfg->CertsDir, "./certs");
  EXPECT_EQ(cfg->AgentName, "vyn-firewall-agent");
  EXPECT_EQ(cfg->AgentVersion, "0.1.1");
  EXPECT_FALSE(cfg->IsTLSEnabled());
  EXPECT_EQ(cfg->ACMEDirectoryURL, "https://acme-v02.api.letsencrypt.org/directory");
  EXPECT_EQ(cfg->ACMECAFile, "");

  Set("ACME_DIRECTORY_URL", "https://acme-staging-v02.api.letsencrypt.org/directory");
  Set("ACME_CA_FILE", "/etc/ca.pem");
  cfg = Load("vyn-firewall-agent", "0.1.1");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ(cfg->ACMEDirectoryURL, "https://acme-staging-v02.api.letsencrypt.org/directory");
  EXPECT_EQ(cfg->ACMECAFile, "/etc/ca.pem");
}

TEST_F(LoadTest, DotEnvFillsOnlyWhatTheEnvironmentLacks) {
  // API_PORT is in both places and the environment's 7000 wins over 9000; the other two come from
  // the file, one of them through an export line.
  WriteFile(".env", "API_KEY=from-file\nAPI_PORT=9000\nexport TLS_PORT=8443\n");
  Set("API_PORT", "7000");
  auto cfg = Load("agent", "1.0");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ(cfg->APIKey, "from-file");
  EXPECT_EQ(cfg->APIPort, 7000);
  EXPECT_EQ(cfg->TLSPort, 8443);
}

TEST_F(LoadTest, EmptyKeyInEnvironmentIsNotFilledFromDotEnv) {
  WriteFile(".env", "API_KEY=from-file\n");
  // An empty variable counts as set when the file is merged, so the file can't replace it, and
  // then as missing when the key is checked.
  Set("API_KEY", "");
  EXPECT_EQ(LoadError(), "API_KEY environment variable is required");
}

TEST_F(LoadTest, MalformedDotEnvIsIgnored) {
  // The first line alone would supply the key. The bad second line discards the whole file without
  // an error of its own, so what is reported is the missing key.
  WriteFile(".env", "API_KEY=from-file\nNOT-A-NAME=1\n");
  EXPECT_EQ(LoadError(), "API_KEY environment variable is required");
}

}  // namespace
}  // namespace vyn::config
