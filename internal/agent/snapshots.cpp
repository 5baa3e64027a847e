/*
 * Restores the blocked sets from a snapshot file and carries the outcome over to the metrics.
 * RestoreSets decodes the snapshot, runs the restore to its end on a private event loop, logs a
 * summary and writes a small JSON record beside the snapshot. LoadRestoreRecord reads that record
 * and passes its counts on, so both rely on RestoreRecordPath and kSets for the same path and
 * member names. A separate adapter forwards snapshot write events to the metrics.
 */
#include "agent/snapshots.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <ctime>
#include <optional>
#include <utility>

#include "base/file.hpp"
#include "base/log.hpp"
#include "firewall/restore.hpp"
#include "firewall/snapshot.hpp"
#include "json/cursor.hpp"
#include "json/scan.hpp"

namespace vyn::agent {

namespace {

// The order must match report.sets, which is indexed in step with it. The names are also the
// record's member names, so after a rename an existing record no longer yields that count.
constexpr std::string_view kSets[] = {"smtp_blocked_v4", "smtp_blocked_v6"};
constexpr std::size_t kMaxRecordBytes = 4096;

class SnapshotMetrics final : public firewall::SnapshotObserver {
 public:
  explicit SnapshotMetrics(std::shared_ptr<metrics::AgentMetrics> metrics)
      : metrics_(std::move(metrics)) {
    // Called on construction, so metrics must not be null.
    metrics_->SnapshotsKept();
  }
  void Written(WallTime at) override {
    metrics_->SnapshotWritten(std::chrono::duration<double>(at.time_since_epoch()).count());
  }
  void WriteFailed() override { metrics_->SnapshotWriteFailed(); }

 private:
  std::shared_ptr<metrics::AgentMetrics> metrics_;
};

// Gives 1970-01-01 00:00:00 UTC for 0; a time that gmtime_r cannot convert, or whose text exceeds
// the buffer, comes out as the plain number.
std::string utcText(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  char text[32];
  if (!gmtime_r(&t, &tm) || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0) {
    return std::to_string(seconds);
  }
  return text;
}

std::string describe(const firewall::RestoreReport& report) {
  std::string out = "snapshot of " + utcText(report.writtenAt) + ": ";
  for (std::size_t i = 0; i < 2; ++i) {
    const firewall::SetRestore& set = report.sets[i];
    out += i == 0 ? "" : "; ";
    out += std::string(kSets[i]) + " ";
    // Networks already held replace the other counts in the text; otherwise 3 restored and 1
    // expired read as "3 restored, 1 expired".
    if (set.held > 0) {
      out += "left as it is (it holds " + std::to_string(set.held) + " networks)";
      continue;
    }
    out += std::to_string(set.restored) + " restored";
    if (set.expired > 0) out += ", " + std::to_string(set.expired) + " expired";
    if (set.withoutFlag > 0) {
      out += ", " + std::to_string(set.withoutFlag) +
             " that expire left out (the set lacks the timeout flag)";
    }
  }
  return out;
}

}  // namespace

std::shared_ptr<firewall::SnapshotObserver> ObserveSnapshots(
    std::shared_ptr<metrics::AgentMetrics> metrics) {
  return std::make_shared<SnapshotMetrics>(std::move(metrics));
}

std::string RestoreRecordPath(const std::string& snapshotFile) {
  return snapshotFile + ".restored";
}

void LoadRestoreRecord(const std::string& snapshotFile, metrics::AgentMetrics& metrics) {
  const std::string path = RestoreRecordPath(snapshotFile);
  Result<std::optional<std::string>> read = ReadRegularFile(path, kMaxRecordBytes);
  // A missing record is no error, as when no restore has written one yet, so it gives no warning.
  if (read && !*read) return;
  Status err = read ? json::CheckDocument(**read) : Status(read.error());
  json::Cursor c(read ? std::string_view(**read) : std::string_view());
  // After a failed read the cursor has only an empty view; testing err first keeps Next from being
  // called on it.
  if (!err && c.Next() != '{') err = Error("not a JSON object");
  if (err) {
    LogPrint(LogLevel::Warning,
             "WARNING: ignoring the restore record " + path + ": " + err->Message());
    return;
  }
  c.ForEachMember([&](std::string_view name, json::Cursor& m) {
    const char first = m.Next();
    std::optional<std::int64_t> n;
    if (first == '-' || (first >= '0' && first <= '9')) {
      n = json::IntegerLiteral(m.ReadNumber());
    } else {
      // The value is consumed in either branch, so that the cursor can go on to the next member.
      // The number in restored_at is read too but matches no set.
      m.SkipValue();
    }
    for (std::string_view set : kSets) {
      if (name == set && n) metrics.Restored(set, *n);
    }
  });
}

// Returns 1 when the snapshot cannot be read, decoded or restored; having no file configured or no
// snapshot yet counts as success.
int RestoreSets(const std::string& snapshotFile, const firewall::Service& service,
                const TimeSource& time) {
  if (snapshotFile.empty()) {
    LogPrint("VYN_SNAPSHOT_FILE is not set: there is no snapshot to restore");
    return 0;
  }
  Result<std::optional<std::string>> read =
      ReadRegularFile(snapshotFile, firewall::kMaxSnapshotBytes);
  if (!read) {
    LogPrint(LogLevel::Error, "ERROR: cannot restore the sets: " + read.error().Message());
    return 1;
  }
  if (!*read) {
    LogPrint("no snapshot at " + snapshotFile + " yet: nothing to restore");
    return 0;
  }
  Result<firewall::Snapshot> snapshot = firewall::DecodeSnapshot(**read);
  // Frees the raw text, which the restore no longer needs.
  read->reset();
  if (!snapshot) {
    LogPrint(LogLevel::Error,
             "ERROR: cannot restore the sets: the snapshot " + snapshotFile +
                 " is damaged, and nothing was changed: " + snapshot.error().Message());
    return 1;
  }

  // The loop runs on this thread until the coroutine is done, so its references to locals stay
  // valid and outcome is set afterwards. An exception in the coroutine is rethrown out of run and
  // reaches the caller.
  boost::asio::io_context ctx(1);
  std::optional<Result<firewall::RestoreReport>> outcome;
  boost::asio::co_spawn(
      ctx,
      [&]() -> boost::asio::awaitable<void> {
        outcome.emplace(co_await firewall::RestoreSnapshot(service, *snapshot, time.WallNow()));
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  ctx.run();
  if (!*outcome) {
    LogPrint(LogLevel::Error, "ERROR: cannot restore the sets, and nothing was changed: " +
                                  outcome->error().Message());
    return 1;
  }
  const firewall::RestoreReport& report = **outcome;
  LogPrint("restored the sets from the " + describe(report));

  // Builds one line such as {"restored_at":1000,"smtp_blocked_v4":3,"smtp_blocked_v6":0}.
  std::string record = "{\"restored_at\":" + std::to_string(time.WallSeconds());
  for (std::size_t i = 0; i < 2; ++i) {
    record += ",\"" + std::string(kSets[i]) + "\":" + std::to_string(report.sets[i].restored);
  }
  record += "}\n";
  // Only a warning, because the sets are already restored and a result of 1 would report that as
  // failed.
  if (Status err = WriteFileAtomically(RestoreRecordPath(snapshotFile), record, 0600)) {
    LogPrint(
        LogLevel::Warning,
        "WARNING: the restore is done, but its record for the metrics is not: " + err->Message());
  }
  return 0;
}

}  // namespace vyn::agent
