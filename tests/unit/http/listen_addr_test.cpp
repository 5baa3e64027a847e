/*
 * Pins how a listen address string becomes an endpoint plus a dual-stack flag, and the exact error
 * text when it is refused.
 */
#include "http/listen_addr.hpp"

#include <gtest/gtest.h>

namespace vyn::http {
namespace {

TEST(ResolveListenAddr, Table) {
  struct Row {
    std::string addr;
    std::string endpoint;  // empty when an error is expected
    bool dualStack;
    std::string error;
  };
  const Row rows[] = {
      {"0.0.0.0:8080", "[::]:8080", true, ""},
      {"[::]:443", "[::]:443", true, ""},
      {":80", "[::]:80", true, ""},
      {"127.0.0.1:0", "127.0.0.1:0", false, ""},
      {"[::1]:8443", "[::1]:8443", false, ""},
      {":::443", "", false, "listen tcp: address :::443: too many colons in address"},
      {"0.0.0.0:-1", "", false, "listen tcp: address -1: invalid port"},
      {"0.0.0.0:65536", "", false, "listen tcp: address 65536: invalid port"},
      {"0.0.0.0", "", false, "listen tcp: address 0.0.0.0: missing port in address"},
  };
  for (const auto& row : rows) {
    auto r = ResolveListenAddr(row.addr);
    if (row.error.empty()) {
      // A failed ASSERT leaves the test here, so r is not dereferenced without a value.
      ASSERT_TRUE(r.ok()) << row.addr << ": " << r.error().Message();
      std::ostringstream ep;
      ep << r->endpoint;
      EXPECT_EQ(ep.str(), row.endpoint) << row.addr;
      EXPECT_EQ(r->dualStack, row.dualStack) << row.addr;
    } else {
      ASSERT_FALSE(r.ok()) << row.addr;
      EXPECT_EQ(r.error().Message(), row.error);
    }
  }
}

}  // namespace
}  // namespace vyn::http
