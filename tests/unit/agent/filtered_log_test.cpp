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
  std::rewind(tmp);
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, tmp)) > 0;) out.append(buf, n);
  std::fclose(tmp);
  return out;
}

constexpr std::string_view kFrom = "2024/05/06 07:08:09 http: TLS handshake error from 1.2.3.4:5: ";

TEST(FilteredWriter, DropsRoutineNoiseAndPassesTheRest) {
  struct Row {
    std::string entry;
    bool dropped;
  };
  const std::string f(kFrom);
  const Row rows[] = {
      {f + "acme/autocert: host \"other.example\" not configured in the host policy\n", true},
      {f + "acme/autocert: server name component count invalid\n", true},
      {f + "tls: client requested unsupported application protocols\n", true},
      {f + "tls: client offered only unsupported versions: [302 301]\n", true},
      {f + "tls: first record does not look like a TLS handshake\n", true},
      {f + "EOF\n", true},
      {f + "read tcp 10.0.0.1:443->1.2.3.4:5: read: connection reset by peer\n", true},
      {f + "write tcp 10.0.0.1:443->1.2.3.4:5: write: broken pipe\n", true},
      {f + "acme/autocert: missing server name\n", false},
      {f + "acme/autocert: new order: 403 urn:ietf:params:acme:error:unauthorized: no\n", false},
      {f + "tls: the certificate cannot be used\n", false},
      {f + "unexpected eof\n", false},
      {f + "acme/autocert: Host \"x.example\" not configured in the host policy\n", false},
      {"2024/05/06 07:08:09 ACME challenge server listening on :80\n", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.entry);
    std::pair<std::size_t, Status> result{0, std::nullopt};
    std::string written = captureStderr([&] { result = filteredWriter{}.Write(row.entry); });
    EXPECT_EQ(result.first, row.entry.size());
    EXPECT_EQ(result.second, std::nullopt);
    EXPECT_EQ(written, row.dropped ? std::string() : row.entry);
  }
}

TEST(FilteredWriter, LoggerStampsAndFilters) {
  const std::string kept =
      "http: TLS handshake error from 1.2.3.4:5: acme/autocert: missing server name";
  auto logger = createFilteredLogger();
  std::string written = captureStderr([&] {
    logger->Print("http: TLS handshake error from 1.2.3.4:5: EOF");
    logger->Print(kept);
  });
  // One line: "YYYY/MM/DD HH:MM:SS ", then the message.
  ASSERT_EQ(written.size(), 20 + kept.size() + 1) << written;
  EXPECT_EQ(std::string() + written[4] + written[7] + written[10] + written[13] + written[16],
            "// ::");
  EXPECT_EQ(written.substr(20), kept + "\n");
}

// The limit counts what the filter lets through, by the clock the logger is given.
TEST(FilteredWriter, LoggerLimitsHandshakeErrorsByItsClock) {
  auto clock = std::make_shared<ManualTime>();
  auto logger = createFilteredLogger(clock);
  const std::string failed = "http: TLS handshake error from 1.2.3.4:5: i/o timeout";
  std::string written = captureStderr([&] {
    logger->Print(failed);
    logger->Print("http: TLS handshake error from 1.2.3.4:6: EOF");
    logger->Print(failed);
    clock->Advance(std::chrono::minutes(1));
    logger->Print(failed);
  });
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = written.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(written.substr(at + 20, end - at - 20));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{failed, failed + " (and 1 more like it not shown)"}))
      << written;
}

}  // namespace
}  // namespace vyn::agent
