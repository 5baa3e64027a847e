/*
 * Checks how variables from a file are merged into the process environment, and that a bad or
 * absent file is reported. The Sandbox fixture supplies the variables and files.
 */
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "sandbox.hpp"

namespace vyn::config {
namespace {

using LoadEnvFileTest = testing::Sandbox;

TEST_F(LoadEnvFileTest, EnvironmentWinsEvenWhenEmpty) {
  Unset("VYN_T_UNSET");
  Set("VYN_T_EMPTY", "");
  Set("VYN_T_HELD", "env");
  // Within the file the last assignment wins, and the final line without an equals sign is no
  // error.
  WriteFile("vars.env",
            "VYN_T_UNSET=first\nVYN_T_EMPTY=file\nVYN_T_HELD=file\nVYN_T_UNSET=last\n"
            "TAIL");

  EXPECT_FALSE(LoadEnvFile("vars.env").has_value());
  EXPECT_EQ(Get("VYN_T_UNSET"), "last");
  EXPECT_EQ(Get("VYN_T_EMPTY"), "");
  EXPECT_EQ(Get("VYN_T_HELD"), "env");
}

TEST_F(LoadEnvFileTest, MalformedFileSetsNothing) {
  Unset("VYN_T_GOOD");
  // The good line comes first, so the file must be checked in full before anything is set.
  WriteFile("vars.env", "VYN_T_GOOD=1\nBAD-NAME=2\n");

  EXPECT_TRUE(LoadEnvFile("vars.env").has_value());
  EXPECT_EQ(Get("VYN_T_GOOD"), std::nullopt);
}

TEST_F(LoadEnvFileTest, MissingFileIsAnError) {
  auto err = LoadEnvFile("absent.env");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "open absent.env: no such file or directory");
}

}  // namespace
}  // namespace vyn::config
