// The output sink of the stdio entry: whole lines to one standard stream, the lines that are ready
// together in one write.
//
// A thread's lines are queued and leave when that thread flushes, which it does before it blocks:
// the reading task before it reads more input, a worker of the pool before it waits for more
// tasks. So the replies to a run of buffered input lines, or to a batch of deadlines, leave
// together, and no line waits for company: it is out before its thread could wait for anything,
// and a thread that never runs out of work writes whenever 64 KiB are queued.
// Lines of one thread leave in the order it wrote them; lines never mix.
//
// Writing is group commit: the thread that flushes writes everything queued so far, other
// threads' lines included, in one write, unless another thread is writing already; then it waits
// until that one has written its lines too. Every function may be called from any thread. No other
// lock is taken while the mutex is held, and it is not held while writing, except by exitProcess.
// There is one LineOutput per process: which lines a thread has queued is kept per thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace mcpdemo::stdio {

// The exit status once the reader of the output has gone (where no broken-pipe signal ended the
// process first): the status a POSIX shell reports for a death by that signal, 128 + 13.
inline constexpr int kReaderGoneStatus = 141;

class LineOutput {
 public:
  explicit LineOutput(platform::Stream stream);
  LineOutput(const LineOutput&) = delete;
  LineOutput& operator=(const LineOutput&) = delete;

  // Queues `line` and a line feed, to leave at this thread's next flush, or at once when the queue
  // holds a batch's worth (64 KiB).
  void write(std::string_view line);
  // Queues `line` and returns once it, and every line this thread queued before it, is out.
  void writeNow(std::string_view line);
  // Returns once every line this thread queued is out (or lost: a failed write is not retried, and
  // nobody is told). A write that finds the reader gone ends the process at once, with
  // kReaderGoneStatus: nothing written after it could arrive.
  void flush();
  // Returns once every line queued by any thread is out.
  void flushAll();
  // Ends the process with `status` at once, but not before the line being written is out, nor
  // before the lines queued so far; no line starts after them.
  [[noreturn]] void exitProcess(int status);

 private:
  // Appends a line to the queue; returns where it ends. With the lock held.
  std::uint64_t queue(std::string_view line);
  // Writes until everything queued up to `end` is out. With the lock held.
  void writeUpTo(std::unique_lock<std::mutex>& lock, std::uint64_t end);

  const platform::Stream stream_;
  std::mutex mu_;
  std::condition_variable written_;
  std::string queued_;            // guarded by mu_: lines not yet taken by a writer
  std::uint64_t queuedEnd_ = 0;   // guarded by mu_: bytes ever queued
  std::uint64_t writtenEnd_ = 0;  // guarded by mu_: bytes ever written (or lost)
  bool writing_ = false;          // guarded by mu_: a thread is writing
  std::string batch_;             // the writer's: the lines it is writing
};

}  // namespace mcpdemo::stdio
