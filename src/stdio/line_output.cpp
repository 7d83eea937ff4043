// The stdio output sink.
#include "stdio/line_output.hpp"

namespace mcpdemo::stdio {

namespace {
// Queued lines leave at once when they come to this much: a thread that keeps finding work (a
// worker under a stream of deadlines) writes in batches of this size, and the queue stays small.
constexpr std::size_t kBatchSize = 1 << 16;
// A batch buffer that grew beyond this for one large line is given back once written.
constexpr std::size_t kKeptCapacity = 1 << 20;
// Where the last line that this thread queued ends.
thread_local std::uint64_t queuedByThisThread = 0;
}  // namespace

LineOutput::LineOutput(platform::Stream stream) : stream_(stream) {}

std::uint64_t LineOutput::queue(std::string_view line) {
  // Room first: when memory runs out, the line is not queued at all rather than without its end.
  queued_.reserve(queued_.size() + line.size() + 1);
  queued_.append(line);
  queued_ += '\n';
  queuedEnd_ += line.size() + 1;
  return queuedByThisThread = queuedEnd_;
}

void LineOutput::write(std::string_view line) {
  std::unique_lock lock(mu_);
  std::uint64_t end = queue(line);
  if (queued_.size() >= kBatchSize) writeUpTo(lock, end);
}

void LineOutput::writeNow(std::string_view line) {
  std::unique_lock lock(mu_);
  writeUpTo(lock, queue(line));
}

void LineOutput::flush() {
  std::unique_lock lock(mu_);
  writeUpTo(lock, queuedByThisThread);
}

void LineOutput::flushAll() {
  std::unique_lock lock(mu_);
  writeUpTo(lock, queuedEnd_);
}

void LineOutput::writeUpTo(std::unique_lock<std::mutex>& lock, std::uint64_t end) {
  while (writtenEnd_ < end) {
    if (writing_) {
      written_.wait(lock);
      continue;
    }
    writing_ = true;
    batch_.swap(queued_);
    std::uint64_t batchEnd = queuedEnd_;
    lock.unlock();
    if (platform::writeAll(stream_, batch_) == platform::Written::readerGone) platform::exitNow(kReaderGoneStatus);
    batch_.clear();
    if (batch_.capacity() > kKeptCapacity) std::string().swap(batch_);
    lock.lock();
    writing_ = false;
    writtenEnd_ = batchEnd;
    written_.notify_all();
  }
}

void LineOutput::exitProcess(int status) {
  std::unique_lock lock(mu_);
  written_.wait(lock, [this] { return !writing_; });
  // The lock stays held: no other thread starts a line after these.
  platform::writeAll(stream_, queued_);
  platform::exitNow(status);
}

}  // namespace mcpdemo::stdio
