#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/time_source.hpp"
#include "firewall/service.hpp"
#include "firewall/snapshot_schedule.hpp"

namespace vyn::firewall {

// Told how snapshot writes go, for the metrics. Called from the keeper's thread.
class SnapshotObserver {
 public:
  virtual ~SnapshotObserver() = default;
  virtual void Written(WallTime at) = 0;
  virtual void WriteFailed() = 0;
};

// Keeps a snapshot file of both sets (EncodeSnapshot) up to date with the changes it is told
// of, on a thread of its own: a listing of a million networks and the file's fsync never hold
// up a request, and the answer to a change never waits for its snapshot. The content is what
// nft lists once the change is made, so changes made by hand are kept too. Writes follow
// SnapshotSchedule (at most one a second); a failed one is logged and counted, and the next
// change tries again. The file is replaced whole (WriteFileAtomically), with mode 0600.
class SnapshotKeeper {
 public:
  // lister lists the sets; observer may be null.
  SnapshotKeeper(Service lister, std::string path, std::shared_ptr<const TimeSource> time,
                 std::shared_ptr<SnapshotObserver> observer);
  SnapshotKeeper(const SnapshotKeeper&) = delete;
  SnapshotKeeper& operator=(const SnapshotKeeper&) = delete;
  ~SnapshotKeeper();

  // The sets have changed. From any thread; never waits.
  void Changed();
  // Writes what changes are still waiting, then ends the keeper's thread: at a graceful stop,
  // the last second's changes are not lost.
  void Stop();

 private:
  void plan(TimePoint due);
  boost::asio::awaitable<void> write();
  void finishIfIdle();

  Service lister_;
  const std::string path_;
  const std::shared_ptr<const TimeSource> time_;
  const std::shared_ptr<SnapshotObserver> observer_;
  boost::asio::io_context ctx_{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  boost::asio::steady_timer timer_{ctx_};
  // The rest only on the keeper's thread.
  SnapshotSchedule schedule_;
  bool timerSet_ = false;
  bool writing_ = false;
  bool stopping_ = false;
  std::jthread thread_;  // last: it runs with everything above in place
};

}  // namespace vyn::firewall
