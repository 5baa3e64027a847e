#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/agent_process.hpp"

namespace vyn::testing {

// Runs the real nft in this process's namespace and gives what it printed; a failure fails the
// test with nft's own words.
inline std::string nft(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"nft"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  EXPECT_EQ(RunCommand(argv, &out), 0) << out;
  return out;
}

// The host's ruleset as the package installs it, and nothing else: both sets there and empty.
inline void LoadDeployedRuleset() {
  nft({"flush", "ruleset"});
  nft({"-f", VYN_SOURCE_DIR "/deploy/vyn-firewall.nft"});
}

}  // namespace vyn::testing
