#include "firewall/snapshot_keeper.hpp"
#include "firewall/reason.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <cmath>
#include <exception>

#include "base/file.hpp"
#include "base/log.hpp"
#include "firewall/snapshot.hpp"

namespace vyn::firewall {

namespace asio = boost::asio;

SnapshotKeeper::SnapshotKeeper(Service lister, std::string path,
                               std::shared_ptr<const TimeSource> time,
                               std::shared_ptr<SnapshotObserver> observer)
    : lister_(std::move(lister)),
      path_(std::move(path)),
      time_(std::move(time)),
      observer_(std::move(observer)),
      work_(asio::make_work_guard(ctx_)),
      thread_([this] { ctx_.run(); }) {
  lister_.AfterChange = nullptr;
}

SnapshotKeeper::~SnapshotKeeper() { Stop(); }

void SnapshotKeeper::Changed() {
  asio::post(ctx_, [this] {
    if (auto due = schedule_.Changed(time_->Now())) plan(*due);
  });
}

void SnapshotKeeper::Stop() {
  if (!thread_.joinable()) return;
  asio::post(ctx_, [this] {
    stopping_ = true;
    if (timerSet_) {
      // The write planned for later is due now.
      timer_.cancel();
      timerSet_ = false;
      asio::co_spawn(ctx_, write(), asio::detached);
      return;
    }
    finishIfIdle();
  });
  thread_.join();
}

void SnapshotKeeper::plan(TimePoint due) {
  if (stopping_) {
    asio::co_spawn(ctx_, write(), asio::detached);
    return;
  }
  const auto wait = due - time_->Now();
  timer_.expires_after(wait.count() > 0 ? wait : TimePoint::duration::zero());
  timerSet_ = true;
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;  // cancelled by Stop, which writes at once
    timerSet_ = false;
    asio::co_spawn(ctx_, write(), asio::detached);
  });
}

void SnapshotKeeper::finishIfIdle() {
  if (stopping_ && !writing_ && !timerSet_) work_.reset();
}

asio::awaitable<void> SnapshotKeeper::write() {
  writing_ = true;
  schedule_.Started(time_->Now());
  Status failed;
  try {
    Snapshot snapshot;
    for (Family family : {Family::IPv4, Family::IPv6}) {
      Result<SetListing> listed = co_await lister_.ListSet(family);
      if (!listed) {
        failed = listed.error();
        break;
      }
      // nft gives the whole seconds left, cut down: the time lies in the second that
      // follows, and its middle is the best guess.
      const double now = std::chrono::duration<double>(time_->WallNow().time_since_epoch()).count();
      for (ListedEntry& entry : listed->entries) {
        snapshot.Of(family).push_back({std::move(entry.cidr), std::nullopt, std::nullopt});
        // A comment made by hand that nft could not be given back is left behind, not the
        // network with it.
        if (entry.reason && IsReason(*entry.reason)) {
          snapshot.Of(family).back().reason = std::move(entry.reason);
        }
        if (entry.expiresIn) {
          snapshot.Of(family).back().expiresAt =
              std::llround(now + static_cast<double>(*entry.expiresIn) + 0.5);
        }
      }
    }
    if (!failed) {
      snapshot.writtenAt = time_->WallSeconds();
      failed = WriteFileAtomically(path_, EncodeSnapshot(snapshot), 0600);
    }
  } catch (const std::exception& e) {
    // Out of memory for a huge listing, say: the agent goes on serving, and the next change
    // tries again.
    failed = Error(e.what());
  }
  if (failed) {
    LogPrint(LogLevel::Error, "ERROR: failed to write the snapshot " + path_ + ": " +
                                  failed->Message() + " (the next change tries again)");
    if (observer_) observer_->WriteFailed();
  } else if (observer_) {
    observer_->Written(time_->WallNow());
  }
  writing_ = false;
  if (auto next = schedule_.Finished()) {
    plan(*next);
  } else {
    finishIfIdle();
  }
}

}  // namespace vyn::firewall
