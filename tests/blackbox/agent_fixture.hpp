#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/agent_process.hpp"

namespace vyn::testing {

// One agent on plain HTTP shared by the tests of a suite.
class AgentSuite : public ::testing::Test {
 protected:
  static inline const std::string kKey = "s3cret key";

  static void StartAgent(std::map<std::string, std::string> env = {}) {
    port_ = FreePort();
    env.emplace("API_KEY", kKey);
    env.emplace("API_PORT", std::to_string(port_));
    agent_ = std::make_unique<AgentProcess>(env);
    ASSERT_TRUE(agent_->WaitForStderr("starting on")) << agent_->Stderr();
    for (int i = 0; i < 200 && Curl({Url("/api/health")}).status != 200; ++i) {
    }
    // Its access-log line may leave a moment after the answer: a test's first LogMark must come
    // after it.
    agent_->WaitForStdout("\"/api/health\"", std::chrono::seconds(5));
  }
  static void SetUpTestSuite() { StartAgent(); }

  static void TearDownTestSuite() { agent_.reset(); }

  static std::string Url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  static CurlResult Get(const std::string& path, std::vector<std::string> extra = {}) {
    extra.push_back(Url(path));
    return Curl(extra);
  }
  // Access-log lines written since the call began.
  static std::string LogSince(size_t mark) { return agent_->Stdout().substr(mark); }
  static size_t LogMark() { return agent_->Stdout().size(); }

  static inline std::unique_ptr<AgentProcess> agent_;
  static inline int port_ = 0;
};

}  // namespace vyn::testing
