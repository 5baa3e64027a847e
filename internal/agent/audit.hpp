#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time_source.hpp"
#include "http/context.hpp"
#include "json/text_list.hpp"

namespace vyn::agent {

// One request that changes the sets (or, as a dry run, asks what a change would do), as the
// audit line tells it.
struct AuditEntry {
  std::time_t time = 0;
  std::string_view key;                 // the name of the key presented; empty when none was needed
  std::string_view peer;                // the client's address
  std::string_view operation;           // block, unblock, replace, replace_dry_run
  std::optional<std::size_t> count;     // the networks the request named; none when unbound
  std::vector<std::string_view> first;  // the first few of them (kAuditNetworks)
  std::optional<std::int64_t> added, removed, kept;
  std::optional<std::string_view> reason;
  int status = 0;          // of the answer
  std::string_view error;  // its message, for an answer other than 200
};

// The networks an audit line names, and the bytes it shows of each: a line stays short whatever
// a request holds.
constexpr std::size_t kAuditNetworks = 5;
constexpr std::size_t kAuditTextBytes = 64;

// "audit time=2026-12-18T08:00:00Z key=ops peer=192.0.2.7 op=block networks=2
// first="192.0.2.0/24 198.51.100.0/24" added=2 reason="spam run" result=ok status=200", one line.
// Fields come in this order, those not known left out; a value is quoted (QuoteText) when it is
// empty or holds anything but letters, digits and ".:/_-", so that no text from a request can
// start a field or a line of its own. result is ok (200), refused (4xx) or failed.
std::string FormatAudit(const AuditEntry& entry);

// The audit line of one request, written to the log when the handler is done with it, however
// it ends: with an answer, an error, or the client gone (499). It keeps copies of what it tells,
// so the request's own data may go first.
class AuditLine {
 public:
  AuditLine(const http::Context& c, const TimeSource& time, std::string_view operation)
      : c_(c), time_(time), operation_(operation) {}
  ~AuditLine();
  AuditLine(const AuditLine&) = delete;
  AuditLine& operator=(const AuditLine&) = delete;

  // What the request asks for, once it is bound.
  void Request(const json::TextList& networks, const std::optional<std::string>& reason);
  // The message of an answer other than 200.
  void Failed(std::string_view message) { error_ = message; }

  std::optional<std::int64_t> added, removed, kept;

 private:
  const http::Context& c_;
  const TimeSource& time_;
  std::string_view operation_;
  std::vector<std::string> first_;
  std::optional<std::size_t> count_;
  std::optional<std::string> reason_;
  std::string error_;
};

}  // namespace vyn::agent
