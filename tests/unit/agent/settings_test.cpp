/*
 * Checks how server settings are read from a map of variables: the defaults, the accepted values
 * and the exact text of each refusal. Each case passes through read, which wraps the map in a
 * config::Environment and hands it to ReadServerSettings.
 */
#include "agent/settings.hpp"

#include <gtest/gtest.h>

namespace vyn::agent {
namespace {

Result<ServerSettings> read(std::map<std::string, std::string, std::less<>> vars) {
  return ReadServerSettings(config::Environment(std::move(vars)));
}

TEST(ServerSettings, DefaultsAndValues) {
  auto s = read({});
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->mode, http::Mode::Release);
  // Zero stands for an unset variable, since an explicit 0 is refused in the table below.
  EXPECT_EQ(s->threads, 0u);
  // The variable counts MiB and the field holds bytes, hence the shift by 20: 256 becomes
  // 268435456.
  EXPECT_EQ(s->bodyMemory, std::size_t{256} << 20);

  s = read({{"VYN_MODE", "debug"}, {"VYN_THREADS", "3"}, {"VYN_BODY_MEMORY", "1"}});
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->mode, http::Mode::Debug);
  EXPECT_EQ(s->threads, 3u);
  EXPECT_EQ(s->bodyMemory, std::size_t{1} << 20);
}

TEST(ServerSettings, BadValuesNameTheVariableAndTheValue) {
  struct Row {
    std::string name, value, error;
  };
  const Row rows[] = {
      {"VYN_MODE", "prod", "VYN_MODE mode unknown: prod (available modes: debug release test)"},
      {"VYN_THREADS", "0", "VYN_THREADS must be a number of threads from 1 to 256: \"0\""},
      {"VYN_BODY_MEMORY", "0", "VYN_BODY_MEMORY must be a number of MiB from 1 to 1048576: \"0\""},
      {"VYN_BODY_MEMORY", "64M",
       "VYN_BODY_MEMORY must be a number of MiB from 1 to 1048576: \"64M\""},
  };
  // The message quotes the value as given, so "64M" must fail as a whole rather than be read as
  // 64.
  for (const auto& row : rows) {
    auto s = read({{row.name, row.value}});
    ASSERT_FALSE(s) << row.name << "=" << row.value;
    EXPECT_EQ(s.error().Message(), row.error);
  }
}

}  // namespace
}  // namespace vyn::agent
