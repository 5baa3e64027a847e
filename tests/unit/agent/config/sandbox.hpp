/*
 * Gives each test its own working directory and a known environment, then puts both back. SetUp
 * enters a new temporary directory and clears the listed variables. Set and Unset pass through
 * Save, which records a variable's value before its first change, and TearDown replays those
 * records.
 */
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace vyn::config::testing {

// Load reads the process environment and ".env" in the working directory, so every test that
// touches either runs in a fresh directory with the variables it uses saved and restored.
class Sandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    oldCwd_ = std::filesystem::current_path();
    // mkdtemp replaces the six X characters in place, so the template must be a writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vyn-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    std::filesystem::current_path(dir_);
    for (const char* name :
         {"API_KEY", "API_HOST", "API_PORT", "TLS_CERT_FILE", "TLS_KEY_FILE", "TLS_AUTO",
          "TLS_DOMAIN", "CERTS_DIR", "TLS_PORT", "ACME_DIRECTORY_URL", "ACME_CA_FILE"}) {
      Unset(name);
    }
  }

  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    // Leave the directory before removing it, so that the process never stands in a deleted one.
    std::filesystem::current_path(oldCwd_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void Set(const std::string& name, const std::string& value) {
    Save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  void Unset(const std::string& name) {
    Save(name);
    ::unsetenv(name.c_str());
  }

  static std::optional<std::string> Get(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    // Keeps an unset variable apart from one set to an empty text.
    return v ? std::optional<std::string>(v) : std::nullopt;
  }

  static void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  static mode_t ModeOf(const std::string& path) {
    struct stat st {};
    // Zero means that stat failed; an existing file also carries its type bits, so a regular file
    // with mode 0600 gives 0100600.
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode;
  }

 private:
  void Save(const std::string& name) {
    // Later changes must not replace the first record, or TearDown would restore a value set by
    // the test.
    if (!saved_.count(name)) saved_[name] = Get(name);
  }

  std::filesystem::path oldCwd_;
  std::filesystem::path dir_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace vyn::config::testing
