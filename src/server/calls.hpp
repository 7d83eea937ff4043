// Calls and cancellation: the tool calls in flight that can be ended, by id, and the Cancellation
// that each one's task looks at before it writes and while it waits (a pause, a question to the
// client).
//
// A call in flight hands its request's Grant to its Cancellation, which gives it back the moment
// the call is ended: whoever ends a call (a cancel, a DELETE of its session) finds the budget whole
// again as soon as it returns, not once the call's task has run again. The task, woken at the same
// time, lets go of the memory those bytes stood for at its next step.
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

#include "runtime/budget.hpp"
#include "runtime/scheduler.hpp"
#include "runtime/task.hpp"

namespace mcpdemo {

// The cancellation of one tool call in flight, with the call's grant. cancel() comes from the
// reading task or the transport; the call's task asks cancelled() before each line it writes, and a
// wait (pause, or one that watch() follows) ends at once on cancel.
class Cancellation {
 public:
  explicit Cancellation(Grant grant = {}) : grant_(std::move(grant)) {}

  // Ends the call: its wait wakes, and its grant goes back now.
  void cancel();
  bool cancelled() const;
  // Pauses the calling task for `d`, or until cancel(); true when cancelled.
  Task<bool> pause(Scheduler& scheduler, std::chrono::nanoseconds d);

  // Has cancel() wake `waiter` (with an empty answer) while the task waits on it; false, and
  // nothing registered, when the call has been cancelled already. unwatch() once the wait is over.
  bool watch(std::shared_ptr<Scheduler::ResponseWaiter> waiter);
  void unwatch();

  // Keeps `bytes` of the grant, giving back the rest: what the call still holds of its request.
  void keepBytes(std::size_t bytes);
  // Gives the grant back: the call has answered.
  void release() noexcept;

 private:
  // Guarded by mu_, which is never held while another lock is taken (a grant given back takes
  // none: budgets are atomic).
  mutable std::mutex mu_;
  bool cancelled_ = false;
  std::shared_ptr<Scheduler::ResponseWaiter> waiting_;  // the wait in progress, if any
  Grant grant_;
};

// The calls in flight that can be ended, by id as compact JSON text.
class Calls {
 public:
  // A call in the table while the guard lives, holding `grant` until it is ended or the guard
  // goes. Made on the reading task, destroyed on any.
  class InFlight {
   public:
    InFlight(Calls& calls, std::string key, Grant grant = {});
    ~InFlight();
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    Cancellation& cancellation() const { return *cancellation_; }

   private:
    Calls& calls_;
    const std::string key_;
    const std::shared_ptr<Cancellation> cancellation_;
  };

  // Ends the call whose id, as compact JSON text, is `key`: its wait ends, nothing more is written
  // for it, and its grant goes back. Nothing when none is in flight. Any task.
  void cancel(std::string_view key);
  // Ends every call in flight, as cancel does. Any task.
  void endAll();

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Cancellation>> inFlight_;
};

}  // namespace mcpdemo
