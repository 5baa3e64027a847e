#include <gtest/gtest.h>
#include <sys/stat.h>

#include "blackbox/agent_fixture.hpp"

namespace vyn::testing {
namespace {

constexpr const char* kFormat =
    R"({"error":"Invalid authorization header format. Use: Bearer \u003ctoken\u003e","success":false})";
constexpr const char* kRequired = R"({"error":"Authorization header required","success":false})";
constexpr const char* kInvalid = R"({"error":"Invalid API key","success":false})";
constexpr const char* kHealthOK =
    R"({"agent":"vyn-firewall-agent","status":"ok","version":"0.1.1"})";
constexpr const char* kHealthBad = R"({"error":"Invalid API key","status":"error"})";

// The protected routes run a stand-in nft that lists empty sets, so a request that passes the
// key check gets 200 without touching any firewall.
class Auth : public AgentSuite {
 protected:
  static void SetUpTestSuite() {
    std::string bin = FakeNftDir("#!/bin/sh\necho '{\"nftables\": [{\"metainfo\": {}}]}'\n");
    StartAgent({{"PATH", bin + ":/usr/sbin:/usr/bin:/bin"}});
  }
};

TEST_F(Auth, MiddlewareAndHealthAnswers) {
  struct Row {
    std::vector<std::string> header;  // curl -H arguments
    int status;
    std::string body;
    int healthStatus;
    std::string healthBody;
  };
  const std::string key = kKey;
  const Row rows[] = {
      {{}, 401, kRequired, 200, kHealthOK},
      {{"-H", "Authorization;"}, 401, kRequired, 200, kHealthOK},
      {{"-H", "Authorization: Bearer"}, 401, kFormat, 401, kHealthBad},
      {{"-H", "Authorization: Bearer " + key}, 200, "", 200, kHealthOK},
      {{"-H", "Authorization: bearer " + key}, 200, "", 200, kHealthOK},
      {{"-H", "Authorization: BEARER " + key}, 200, "", 200, kHealthOK},
      {{"-H", "Authorization: Bearer  " + key}, 401, kInvalid, 401, kHealthBad},
      {{"-H", "Authorization: Bearer\t" + key}, 401, kFormat, 401, kHealthBad},
      {{"-H", "Authorization: Basic dXNlcjpwYXNz"}, 401, kFormat, 401, kHealthBad},
      {{"-H", "Authorization: Bearer S3CRET KEY"}, 401, kInvalid, 401, kHealthBad},
      {{"-H", "Authorization: Bearer s3cret"}, 401, kInvalid, 401, kHealthBad},
      {{"-H", "Authorization: Token " + key}, 401, kFormat, 401, kHealthBad},
  };
  for (const auto& row : rows) {
    std::string label = row.header.empty() ? "(none)" : row.header[1];
    auto r = Get("/api/smtp/blocked", row.header);
    EXPECT_EQ(r.status, row.status) << label;
    if (!row.body.empty()) {
      EXPECT_EQ(r.body, row.body) << label;
    }
    if (row.status == 401) {
      EXPECT_NE(r.headers.find("Content-Type: application/json; charset=utf-8\r\n"),
                std::string::npos);
    }
    auto h = Get("/api/health", row.header);
    EXPECT_EQ(h.status, row.healthStatus) << label;
    EXPECT_EQ(h.body, row.healthBody) << label;
  }
}

TEST_F(Auth, OnlyTheFirstAuthorizationFieldCounts) {
  auto send = [](const std::string& first, const std::string& second) {
    return RawExchange(port_,
                       "GET /api/smtp/blocked HTTP/1.1\r\nHost: x\r\nAuthorization: " + first +
                           "\r\nAuthorization: " + second + "\r\nConnection: close\r\n\r\n");
  };
  EXPECT_TRUE(send("Bearer " + kKey, "Bearer wrong").starts_with("HTTP/1.1 200 "));
  std::string rejected = send("Bearer wrong", "Bearer " + kKey);
  EXPECT_TRUE(rejected.starts_with("HTTP/1.1 401 ")) << rejected;
  EXPECT_TRUE(rejected.ends_with(kInvalid)) << rejected;
}

TEST_F(Auth, TrailingBlankAfterSchemeArrivesAsBareScheme) {
  std::string answer = RawExchange(port_,
                                   "GET /api/smtp/blocked HTTP/1.1\r\nHost: x\r\nAuthorization: "
                                   "Bearer \r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(answer.ends_with(kFormat)) << answer;
}

}  // namespace
}  // namespace vyn::testing
