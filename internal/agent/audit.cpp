/*
 * Collects what one request asked for and how it ended, and logs it as a single line. Request
 * copies the networks and the reason while the handler runs; the destructor adds the caller, the
 * outcome and the counts, and passes them as an AuditEntry to FormatAudit. The entry holds views,
 * so their sources must live until the line is formatted.
 */
#include "agent/audit.hpp"

#include "base/log.hpp"
#include "base/quote.hpp"
#include "http/access_log.hpp"

namespace vyn::agent {

namespace {

// A list of what may stand unquoted: spaces, quotes, "=", control characters and non-ASCII bytes
// all lead to quoting, as does an empty value.
bool plain(std::string_view value) {
  if (value.empty()) return false;
  for (char c : value) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!word && c != '.' && c != ':' && c != '/' && c != '_' && c != '-') return false;
  }
  return true;
}

void field(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += '=';
  if (plain(value)) {
    out += value;
  } else {
    AppendQuotedText(out, value);
  }
}

// Zero is a known count and is written, as in "added=0"; only an unset one is left out.
void count(std::string& out, std::string_view name, std::optional<std::int64_t> n) {
  if (n) field(out, name, std::to_string(*n));
}

}  // namespace

std::string FormatAudit(const AuditEntry& entry) {
  std::string out = "audit";
  field(out, "time", FormatUTCTime(entry.time));
  if (!entry.key.empty()) field(out, "key", entry.key);
  field(out, "peer", entry.peer);
  field(out, "op", entry.operation);
  if (entry.count) {
    field(out, "networks", std::to_string(*entry.count));
    std::string first;
    for (std::string_view text : entry.first) {
      // The joining space makes two or more networks a quoted value, while a single plain one
      // stays bare.
      if (!first.empty()) first += ' ';
      first += text;
    }
    if (!first.empty()) field(out, "first", first);
  }
  count(out, "added", entry.added);
  count(out, "removed", entry.removed);
  count(out, "kept", entry.kept);
  if (entry.reason) field(out, "reason", *entry.reason);
  // The 499 of a client that went away falls in the 4xx range and so reads "refused".
  field(out, "result",
        entry.status == 200                         ? "ok"
        : entry.status >= 400 && entry.status < 500 ? "refused"
                                                    : "failed");
  field(out, "status", std::to_string(entry.status));
  if (!entry.error.empty()) field(out, "error", entry.error);
  return out;
}

// Reads the context and the clock at this point, so both must outlive this object.
AuditLine::~AuditLine() {
  AuditEntry entry{time_.WallSeconds(), c_.Caller(), "", operation_};
  // Kept in a local because entry.peer is only a view of it.
  const std::string peer = http::ClientIP(c_);
  entry.peer = peer;
  entry.first.assign(first_.begin(), first_.end());
  entry.count = count_;
  entry.added = added;
  entry.removed = removed;
  entry.kept = kept;
  if (reason_) entry.reason = *reason_;
  // A handler that ended without an answer did so because its client went away.
  const bool answered = c_.Resp().written;
  entry.status = answered ? c_.StatusCode() : 499;
  entry.error = error_;
  LogPrint(LogLevel::Info, FormatAudit(entry));
}

void AuditLine::Request(const json::TextList& networks, const std::optional<std::string>& reason) {
  // The full number is recorded, though only the first few texts are copied. Those are appended to
  // first_, which is not cleared, so this is meant for one call per request.
  count_ = networks.size();
  for (std::string_view text : networks) {
    if (first_.size() == kAuditNetworks) break;
    first_.emplace_back(text.substr(0, kAuditTextBytes));
  }
  reason_ = reason;
}

}  // namespace vyn::agent
