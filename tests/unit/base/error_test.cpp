/*
 * Checks that wrapped errors keep their chain of causes and that a Result holds either a value or
 * an error.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace vyn {
namespace {

TEST(Error, WrapKeepsCauseAndReadsOutermostFirst) {
  Error inner("exit status 1");
  // Wrap adds no separator of its own, so each prefix has to end with the ": " or " - " it wants.
  Error mid = Error::Wrap("Error: no such set - ", inner);
  Error outer = Error::Wrap("failed to list smtp_blocked_v4: ", mid);
  EXPECT_EQ(outer.Message(), "failed to list smtp_blocked_v4: Error: no such set - exit status 1");
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Message(), mid.Message());
  EXPECT_EQ(outer.Root().Message(), "exit status 1");
  EXPECT_EQ(inner.Cause(), nullptr);
}

TEST(Result, HoldsValueOrError) {
  Result<int> ok = 7;
  Result<int> bad = Error("nope");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 7);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "nope");
}

}  // namespace
}  // namespace vyn
