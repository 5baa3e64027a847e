#include "agent/log_limit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vyn::agent {
namespace {

using namespace std::chrono_literals;

std::string failed(const std::string& from, const std::string& reason) {
  return "2024/05/06 07:08:09 http: TLS handshake error from " + from + ": " + reason + "\n";
}

// Steps of one limiter, each after the clock has moved by `after`; `shown` is what is written,
// empty when the line is held back.
struct Step {
  std::chrono::milliseconds after;
  std::string entry;
  std::string shown;
};

void run(const std::vector<Step>& steps) {
  ManualTime clock;
  HandshakeLogLimit limit;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    clock.Advance(s.after);
    SCOPED_TRACE("step " + std::to_string(i) + ": " + s.entry);
    EXPECT_EQ(limit.Admit(s.entry, clock.Now()).value_or(""), s.shown);
  }
}

TEST(HandshakeLogLimit, OneLinePerReasonPerMinuteAndTheNextCountsTheRest) {
  const std::string timeout = failed("1.2.3.4:5", "i/o timeout");
  const std::string name =
      failed("[::1]:6", "acme/autocert: server name contains invalid character");
  const std::string otherClient = failed("9.9.9.9:9", "i/o timeout");
  const std::string agentLine = "2024/05/06 07:08:09 ACME challenge server listening on :80\n";
  const std::string noReason = "2024/05/06 07:08:09 http: TLS handshake error from 1.2.3.4:5\n";
  run({
      {0ms, timeout, timeout},
      // The address is no part of the reason.
      {1ms, otherClient, ""},
      {0ms, timeout, ""},
      {0ms, name, name},
      {0ms, agentLine, agentLine},
      {0ms, agentLine, agentLine},
      {0ms, noReason, noReason},
      // A minute after its last line, by the clock alone.
      {59'998ms, timeout, ""},
      {1ms, timeout, failed("1.2.3.4:5", "i/o timeout (and 3 more like it not shown)")},
      {0ms, name, ""},
      {1ms, name,
       failed("[::1]:6",
              "acme/autocert: server name contains invalid character (and 1 "
              "more like it not shown)")},
      // Nothing was held back since: the line is as it came.
      {10min, timeout, timeout},
  });
}

TEST(HandshakeLogLimit, ReasonsBeyondTheTableShareOneCount) {
  ManualTime clock;
  HandshakeLogLimit limit;
  auto reason = [](size_t i) { return failed("1.2.3.4:5", "reason " + std::to_string(i)); };
  for (size_t i = 0; i < HandshakeLogLimit::kMaxReasons; ++i) {
    EXPECT_EQ(limit.Admit(reason(i), clock.Now()), reason(i));
  }
  const size_t first = HandshakeLogLimit::kMaxReasons;
  EXPECT_EQ(limit.Admit(reason(first), clock.Now()), reason(first));
  for (size_t i = first + 1; i < first + 100; ++i) {
    EXPECT_EQ(limit.Admit(reason(i), clock.Now()), std::nullopt) << i;
  }
  // The tracked reasons keep their own counts meanwhile.
  EXPECT_EQ(limit.Admit(reason(0), clock.Now()), std::nullopt);

  // A minute on, tracked reasons that held nothing back make room for new ones.
  clock.Advance(1min);
  EXPECT_EQ(limit.Admit(reason(1000), clock.Now()), reason(1000));
  EXPECT_EQ(limit.Admit(reason(0), clock.Now()),
            failed("1.2.3.4:5", "reason 0 (and 1 more like it not shown)"));
}

TEST(HandshakeLogLimit, TheOverflowCountIsToldOnItsNextLine) {
  ManualTime clock;
  HandshakeLogLimit limit;
  auto reason = [](size_t i) { return failed("1.2.3.4:5", "reason " + std::to_string(i)); };
  // Every tracked reason holds a line back, so none can be forgotten.
  for (size_t i = 0; i < HandshakeLogLimit::kMaxReasons; ++i) {
    limit.Admit(reason(i), clock.Now());
    limit.Admit(reason(i), clock.Now());
  }
  const size_t n = HandshakeLogLimit::kMaxReasons;
  EXPECT_EQ(limit.Admit(reason(n), clock.Now()), reason(n));
  EXPECT_EQ(limit.Admit(reason(n + 1), clock.Now()), std::nullopt);
  clock.Advance(1min);
  EXPECT_EQ(limit.Admit(reason(n + 2), clock.Now()),
            failed("1.2.3.4:5", "reason " + std::to_string(n + 2) +
                                    " (and 1 more with other reasons not shown)"));
}

}  // namespace
}  // namespace vyn::agent
