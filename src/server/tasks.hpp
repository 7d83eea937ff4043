// Tasks: the store of a process's tasks (the Tasks extension, io.modelcontextprotocol/tasks), their
// lifecycle, and the Work that a task's tool holds while it runs.
//
// A modern tools/call from a client that declared the extension, of a tool that runs as a task,
// makes a task here and is answered at once with its CreateTaskResult; the tool then runs on the
// pool, reporting through its Work. tasks/get, tasks/update and tasks/cancel reach the task by its
// id from any request of the process: a task belongs to the process, not to a connection or a
// session, and lives there until its time to live ends.
//
//   working ──▶ input_required ──▶ working ──▶ completed | failed
//      └────────────┴──── tasks/cancel, expiry ──▶ cancelled
//
// Bounds: at most TaskLimits::maxTasks at once (the oldest expired ones go first); every byte a
// task keeps (its arguments, its input requests and answers, its result) is taken from the budget
// given, the process's call budget; a task that would go beyond it fails with -32603. A task is
// forgotten once its time to live, counted from its creation, is over: if it still runs, it is
// cancelled.
//
// Threads: every member may be called from any task. One lock guards the store and every record;
// it is never held while another is taken, nor while a waiting task is woken.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/valid.hpp"
#include "json/value.hpp"
#include "runtime/budget.hpp"
#include "runtime/scheduler.hpp"
#include "runtime/task.hpp"
#include "runtime/wait_group.hpp"
#include "server/envelope.hpp"

namespace mcpdemo {

struct TaskLimits {
  std::size_t maxTasks = 1024;
  std::chrono::milliseconds ttl = std::chrono::minutes(10);
  std::chrono::milliseconds pollInterval = std::chrono::milliseconds(500);
};

class TaskStore {
 public:
  // `newId` makes each task's id: unguessable, and unique for the life of the store. `bytes`, the
  // budget every task's bytes count against, outlives the store.
  TaskStore(Scheduler& scheduler, Budget& bytes, std::function<std::string()> newId, TaskLimits limits = {});
  TaskStore(const TaskStore&) = delete;
  TaskStore& operator=(const TaskStore&) = delete;

  struct Record;
  class Work;

  // Makes a task in the working state, holding the call's arguments and the answers its request
  // carried: the Work its tool runs in, whose created() is the CreateTaskResult. Fails when the
  // store holds maxTasks live tasks, or the budget has no room for the task.
  std::expected<Work, RpcError> create(json::Valid args, std::optional<json::Valid> inputResponses);

  // The methods, each answering for the task whose id is `id`: its DetailedTask; the empty
  // acknowledgment once `responses` (an object of objects) are given to its outstanding input
  // requests; the empty acknowledgment once it is cancelled. An unknown or expired id is -32602.
  Answer get(std::string_view id);
  Answer update(std::string_view id, json::Valid responses);
  Answer cancel(std::string_view id);

  // Cancels every task: their work ends at its next pause or wait. For the end of the process,
  // before it waits for `running`.
  void cancelAll();

  // The tasks whose work has not ended.
  WaitGroup running;

 private:
  using Clock = Scheduler::Clock;

  // Forgets the records whose time to live is over by `now`, ending the work of those that still
  // ran: returns their waits, to be woken once the lock is let go. With mu_ held.
  std::vector<std::shared_ptr<Scheduler::ResponseWaiter>> expire(Clock::time_point now);

  // Fixed at construction.
  Scheduler& scheduler_;
  Budget& bytes_;
  const std::function<std::string()> newId_;
  const TaskLimits limits_;

  // Guarded by mu_, which also guards every Record's state.
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Record>> byId_;
  std::deque<std::shared_ptr<Record>> byAge_;  // oldest first: the order in which they expire
};

// What a task's tool holds while it runs: its arguments, the waits it makes, and its end. The one
// who holds it counts in TaskStore::running until it is destroyed. Used by the task's own tool
// task only.
class TaskStore::Work {
 public:
  Work(Work&&) noexcept = default;
  ~Work();

  // The CreateTaskResult: the task as it is, with "resultType": "task".
  json::Value created() const;
  Scheduler& scheduler() const { return store_->scheduler_; }

  // The call's arguments, an object; the answers its request carried (inputResponses), if any.
  json::Valid args() const;
  std::optional<json::Valid> inputResponses() const;

  // Whether the task is over for its work: cancelled, expired, or failed for want of memory.
  bool cancelled() const;
  // Pauses for `d`, or until the task is cancelled: true then.
  Task<bool> pause(std::chrono::nanoseconds d);
  // Puts the task in input_required with `requests` (an object: key → request {method, params};
  // keys are never used twice in a task), and waits until each has its answer: the answers, an
  // object key → the client's response, or nothing when the task is cancelled or expires first.
  Task<std::optional<json::ValidString>> ask(json::Value requests);
  // Ends the task: completed with the result, or failed with the error. Nothing once it is over.
  void finish(Answer answer);

 private:
  friend class TaskStore;
  Work(TaskStore& store, std::shared_ptr<Record> record);

  WaitGroup::Token counted_;  // first, so that it is let go last
  TaskStore* store_;
  std::shared_ptr<Record> record_;
};

}  // namespace mcpdemo
