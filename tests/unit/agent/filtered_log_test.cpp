/*
 * Checks what the filtered logger really writes to standard error, by swapping file descriptor 2
 * for a temporary file while it prints. One test covers the time stamp and the other the limit on
 * repeated handshake errors, which runs on a manual clock, so no test has to wait.
 */
#include "agent/filtered_log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vyn::agent {
namespace {

// What f writes to file descriptor 2, which is pointed at a temporary file meanwhile.
std::string captureStderr(const std::function<void()>& f) {
  // Text still buffered belongs to the old destination, so it goes out before the switch.
  std::fflush(stderr);
  std::FILE* tmp = std::tmpfile();
  EXPECT_NE(tmp, nullptr);
  if (tmp == nullptr) return {};
  int saved = ::dup(STDERR_FILENO);
  ::dup2(::fileno(tmp), STDERR_FILENO);
  f();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string out;
  // Duplicated descriptors share one file offset, which stands after the written text by now.
  std::rewind(tmp);
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, tmp)) > 0;) out.append(buf, n);
  std::fclose(tmp);
  return out;
}

TEST(FilteredLogger, Stamps) {
  const std::string kept =
      "http: TLS handshake error from 1.2.3.4:5: acme/autocert: missing server name";
  auto logger = createFilteredLogger(std::make_shared<ManualTime>());
  std::string written = captureStderr([&] { logger->Print(kept); });
  // One line: "YYYY/MM/DD HH:MM:SS ", then the message.
  ASSERT_EQ(written.size(), 20 + kept.size() + 1) << written;
  // Picks out the separators of the stamp: slashes at 4 and 7, the space at 10, colons at 13 and
  // 16.
  EXPECT_EQ(std::string() + written[4] + written[7] + written[10] + written[13] + written[16],
            "// ::");
  EXPECT_EQ(written.substr(20), kept + "\n");
}

// The limit counts by the time the logger is given.
TEST(FilteredLogger, LimitsHandshakeErrorsByItsTime) {
  auto clock = std::make_shared<ManualTime>();
  auto logger = createFilteredLogger(clock);
  const std::string failed = "http: TLS handshake error from 1.2.3.4:5: i/o timeout";
  // The first line is written, the second is held back, and the third, a minute later, is written
  // with a count of 1.
  std::string written = captureStderr([&] {
    logger->Print(failed);
    logger->Print(failed);
    clock->Advance(std::chrono::minutes(1));
    logger->Print(failed);
  });
  std::vector<std::string> lines;
  // Drops the 20 characters of stamp from each line, since they vary from run to run.
  for (size_t at = 0, end; (end = written.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(written.substr(at + 20, end - at - 20));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{failed, failed + " (and 1 more like it not shown)"}))
      << written;
}

}  // namespace
}  // namespace vyn::agent
