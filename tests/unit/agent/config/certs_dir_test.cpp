/*
 * Exercises EnsureCertsDir on a real file system: when it creates directories, with which modes,
 * and how it reports a path it can't create. It returns an optional error, so an empty result
 * means success, including when TLS is off and nothing was to be done. Each test builds a Config
 * by hand and then looks at the directories left behind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "agent/config/config.hpp"
#include "sandbox.hpp"

namespace vyn::config {
namespace {

namespace fs = std::filesystem;

// The umask belongs to the whole process, so the fixture saves it and puts it back; otherwise
// later tests in the same run would create files under this one.
class EnsureCertsDirTest : public testing::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    // A umask that would let a 0777 request show through, so a wrong mode is caught.
    oldMask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldMask_);
    Sandbox::TearDown();
  }

 private:
  mode_t oldMask_ = 0;
};

TEST_F(EnsureCertsDirTest, NothingIsCreatedWithoutTLS) {
  Config plain;
  plain.CertsDir = "certs";
  EXPECT_FALSE(plain.EnsureCertsDir().has_value());

  // A certificate without its key, or the reverse, does not count as TLS, so neither creates a
  // directory.
  Config certOnly = plain;
  certOnly.TLSCertFile = "cert.pem";
  EXPECT_FALSE(certOnly.EnsureCertsDir().has_value());

  Config keyOnly = plain;
  keyOnly.TLSKeyFile = "key.pem";
  EXPECT_FALSE(keyOnly.EnsureCertsDir().has_value());

  EXPECT_FALSE(fs::exists("certs"));
}

TEST_F(EnsureCertsDirTest, AutoModeCreatesBothPrivately) {
  Config cfg;
  cfg.TLSAuto = true;
  cfg.CertsDir = "./a/b/certs";
  ASSERT_FALSE(cfg.EnsureCertsDir().has_value());
  // The parents that had to be created get 0700 too, not just the last directory.
  for (const char* dir : {"a", "a/b", "a/b/certs", "a/b/certs/autocert"}) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(ModeOf(dir), S_IFDIR | 0700);
  }
  // A second run finds everything in place.
  EXPECT_FALSE(cfg.EnsureCertsDir().has_value());
}

TEST_F(EnsureCertsDirTest, CertificateFilesCreateOnlyTheCertsDir) {
  Config cfg;
  // The test creates neither file; the call succeeds on the paths being set.
  cfg.TLSCertFile = "/elsewhere/cert.pem";
  cfg.TLSKeyFile = "/elsewhere/key.pem";
  cfg.CertsDir = "certs";
  ASSERT_FALSE(cfg.EnsureCertsDir().has_value());
  EXPECT_EQ(ModeOf("certs"), S_IFDIR | 0700);
  EXPECT_FALSE(fs::exists("certs/autocert"));
}

TEST_F(EnsureCertsDirTest, ExistingDirectoryIsLeftAlone) {
  ASSERT_EQ(::mkdir("certs", 0755), 0);
  // chmod is not filtered by the umask, so the mode is exactly 0751. That differs from the 0700
  // used for new directories, so a reset of the mode would show.
  ASSERT_EQ(::chmod("certs", 0751), 0);
  Config cfg;
  cfg.TLSAuto = true;
  cfg.CertsDir = "certs";
  ASSERT_FALSE(cfg.EnsureCertsDir().has_value());
  EXPECT_EQ(ModeOf("certs"), S_IFDIR | 0751);
  // A certs directory that already exists still gets its missing subdirectory.
  EXPECT_EQ(ModeOf("certs/autocert"), S_IFDIR | 0700);
}

TEST_F(EnsureCertsDirTest, RegularFileInTheWayFails) {
  Config cfg;
  cfg.TLSAuto = true;
  cfg.CertsDir = "certs";

  WriteFile("certs", "");
  auto err = cfg.EnsureCertsDir();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "failed to create certs directory: mkdir certs: not a directory");
  // The outer message is a prefix plus the cause's message, and the cause stays reachable by
  // itself.
  ASSERT_NE(err->Cause(), nullptr);
  EXPECT_EQ(err->Cause()->Message(), "mkdir certs: not a directory");

  // With a real certs directory the first step passes, so the error now comes from the autocert
  // step and carries its own prefix.
  fs::remove("certs");
  fs::create_directory("certs");
  WriteFile("certs/autocert", "");
  err = cfg.EnsureCertsDir();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(),
            "failed to create autocert cache directory: mkdir certs/autocert: not a directory");
}

TEST_F(EnsureCertsDirTest, FileAsParentNamesTheParent) {
  WriteFile("plain", "");
  Config cfg;
  cfg.TLSAuto = true;
  cfg.CertsDir = "plain/certs";
  auto err = cfg.EnsureCertsDir();
  ASSERT_TRUE(err.has_value());
  // The path named is the component that is not a directory, plain, and not the plain/certs that
  // was asked for.
  EXPECT_EQ(err->Message(), "failed to create certs directory: mkdir plain: not a directory");
}

}  // namespace
}  // namespace vyn::config
