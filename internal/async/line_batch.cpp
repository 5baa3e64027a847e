#include "async/line_batch.hpp"

#include <boost/asio/post.hpp>

#include <string>
#include <utility>

#include "base/log.hpp"

namespace vyn::async {
namespace {

struct Batch {
  ~Batch() { Flush(); }
  void Flush() {
    if (!text.empty()) (void)WriteAll(fd, text);
    text.clear();
  }
  int fd = -1;
  std::string text;
  bool flushQueued = false;
};

Batch& threadBatch() {
  thread_local Batch batch;
  return batch;
}

// The queued write. A loop stopped before running it destroys it instead, and the batch must
// not wait for a write that will never come: either way the lines go out and the next one
// queues a write again.
class QueuedFlush {
 public:
  explicit QueuedFlush(Batch* batch) : batch_(batch) {}
  QueuedFlush(QueuedFlush&& other) noexcept : batch_(std::exchange(other.batch_, nullptr)) {}
  QueuedFlush& operator=(QueuedFlush&&) = delete;
  ~QueuedFlush() { (*this)(); }
  void operator()() {
    // Only the thread that queued it may touch its batch.
    if (!batch_ || batch_ != &threadBatch()) return;
    batch_->flushQueued = false;
    batch_->Flush();
    batch_ = nullptr;
  }

 private:
  Batch* batch_;
};

}  // namespace

void WriteBatched(const boost::asio::any_io_executor& ex, int fd, std::string_view lines) {
  Batch& b = threadBatch();
  if (b.fd != fd || b.text.size() + lines.size() > kAtomicWrite) b.Flush();
  b.fd = fd;
  if (lines.size() > kAtomicWrite) {
    (void)WriteAll(fd, lines);
    return;
  }
  if (b.text.capacity() < kAtomicWrite) b.text.reserve(kAtomicWrite);
  b.text += lines;
  if (b.flushQueued) return;
  b.flushQueued = true;
  boost::asio::post(ex, QueuedFlush(&b));
}

}  // namespace vyn::async
