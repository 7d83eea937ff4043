// Calls and cancellation: the tool calls in flight that can be ended, by id, and the Cancellation
// that each one's task looks at before it writes and while it pauses.
//
// Threads: a call enters the table on the reading task and leaves it from its tool task; cancel and
// endAll come from any task. The table's lock is never held while another is taken, nor while a
// cancellation wakes a pause.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "runtime/scheduler.hpp"
#include "runtime/task.hpp"

namespace mcpdemo {

// The cancellation of one tool call in flight. cancel() comes from the reading task or the
// transport; the call's task asks cancelled() before each line it writes, and a pause() ends at
// once on cancel.
class Cancellation {
 public:
  void cancel();
  bool cancelled() const;
  // Pauses the calling task for `d`, or until cancel(); true when cancelled.
  Task<bool> pause(Scheduler& scheduler, std::chrono::nanoseconds d);

 private:
  // Guarded by mu_, which is never held while another lock is taken.
  mutable std::mutex mu_;
  bool cancelled_ = false;
  std::shared_ptr<Scheduler::ResponseWaiter> pausing_;  // the pause in progress, if any
};

// The calls in flight that can be ended, by id as compact JSON text.
class Calls {
 public:
  // A call in the table while the guard lives. Made on the reading task, destroyed on any.
  class InFlight {
   public:
    InFlight(Calls& calls, std::string key);
    ~InFlight();
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    Cancellation& cancellation() const { return *cancellation_; }

   private:
    Calls& calls_;
    const std::string key_;
    const std::shared_ptr<Cancellation> cancellation_;
  };

  // Ends the call whose id, as compact JSON text, is `key`: its pause ends, and nothing more is
  // written for it. Nothing when none is in flight. Any task.
  void cancel(std::string_view key);
  // Ends every call in flight, as cancel does. Any task.
  void endAll();

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Cancellation>> inFlight_;
};

}  // namespace mcpdemo
