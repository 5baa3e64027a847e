/*
 * Follows an env file into an Environment, and an Environment into the list handed to a child
 * process. Merging fills only names the Environment lacks and changes nothing in the process
 * itself. A file that can't be opened or parsed returns an error and adds nothing.
 */
#include <gtest/gtest.h>

#include "agent/config/config.hpp"
#include "sandbox.hpp"

namespace vyn::config {
namespace {

using MergeEnvFileTest = testing::Sandbox;

TEST_F(MergeEnvFileTest, EnvironmentWinsEvenWhenEmpty) {
  Unset("VYN_T_UNSET");
  Set("VYN_T_EMPTY", "");
  Set("VYN_T_HELD", "env");
  // Within the file the last assignment wins, but a variable that is already set keeps its value,
  // even an empty one. The closing TAIL parses as a value with an empty name and must not fail the
  // merge.
  WriteFile("vars.env",
            "VYN_T_UNSET=first\nVYN_T_EMPTY=file\nVYN_T_HELD=file\nVYN_T_UNSET=last\n"
            "TAIL");

  Environment env = Environment::FromProcess();
  EXPECT_FALSE(env.MergeEnvFile("vars.env").has_value());
  EXPECT_EQ(env.Lookup("VYN_T_UNSET"), "last");
  EXPECT_EQ(env.Lookup("VYN_T_EMPTY"), "");
  EXPECT_EQ(env.Lookup("VYN_T_HELD"), "env");
  // The process environment itself is left as it was.
  EXPECT_EQ(Get("VYN_T_UNSET"), std::nullopt);
}

TEST_F(MergeEnvFileTest, MalformedFileSetsNothing) {
  Unset("VYN_T_GOOD");
  WriteFile("vars.env", "VYN_T_GOOD=1\nBAD-NAME=2\n");

  Environment env = Environment::FromProcess();
  EXPECT_TRUE(env.MergeEnvFile("vars.env").has_value());
  EXPECT_EQ(env.Lookup("VYN_T_GOOD"), std::nullopt);
}

TEST_F(MergeEnvFileTest, MissingFileIsAnError) {
  Environment env;
  auto err = env.MergeEnvFile("absent.env");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "open absent.env: no such file or directory");
}

TEST(ChildEnvironment, PathAndLocaleOnly) {
  Environment env({{"PATH", "/usr/sbin:/usr/bin"},
                   {"LANG", "C.UTF-8"},
                   {"LC_ALL", "C"},
                   {"API_KEY", "secret"},
                   {"TLS_KEY_FILE", "/k.pem"},
                   {"LD_PRELOAD", "/x.so"}});
  // Secrets, key paths and LD_PRELOAD stay behind; what remains is sorted by name, not kept in the
  // order given.
  EXPECT_EQ(env.ChildEnvironment(),
            (std::vector<std::string>{"LANG=C.UTF-8", "LC_ALL=C", "PATH=/usr/sbin:/usr/bin"}));
}

}  // namespace
}  // namespace vyn::config
