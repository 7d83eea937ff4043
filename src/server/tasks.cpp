// The task store: records, their states, and the waits of their work.
#include "server/tasks.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace mcpdemo {

namespace {

using json::Value;

enum class Status : unsigned char { Working, InputRequired, Completed, Failed, Cancelled };

constexpr std::array<std::string_view, 5> kStatusNames = {"working", "input_required", "completed", "failed",
                                                          "cancelled"};

bool over(Status s) { return s == Status::Completed || s == Status::Failed || s == Status::Cancelled; }

// What a record costs beside the texts it holds: its id, timestamps and bookkeeping.
constexpr std::size_t kRecordBytes = 512;

// The time now in ISO 8601, UTC, to the millisecond: 2025-11-25T10:30:00.000Z.
std::string timestamp() {
  using namespace std::chrono;
  auto ms = floor<milliseconds>(system_clock::now());
  auto day = floor<days>(ms);
  year_month_day date{day};
  hh_mm_ss time{ms - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
  return text;
}

// Takes `more` bytes into `grant`, from `budget`; false, taking nothing, when they do not fit.
bool grow(Grant& grant, Budget& budget, std::size_t more) {
  if (!budget.take(more)) return false;
  grant = Grant(budget, grant.release() + more);
  return true;
}

using Keyed = std::vector<std::pair<std::string, std::string>>;

// {key: text, ...}, each text a compact JSON text.
Value objectOf(const Keyed& entries) {
  Value object = Value::object();
  for (const auto& [key, text] : entries) object.set(key, Value::encoded(text));
  return object;
}

}  // namespace

struct TaskStore::Record {
  Record(std::string id, Clock::time_point expires, json::Valid args, std::optional<json::Valid> responses)
      : id(std::move(id)), expires(expires), createdAt(timestamp()), call({args, responses}), lastUpdatedAt(createdAt) {}

  // Fixed at creation.
  const std::string id;
  const Clock::time_point expires;
  const std::string createdAt;
  const json::ValidTexts<2> call;  // the arguments, and the inputResponses of the request

  // Guarded by the store's mu_.
  Status status = Status::Working;
  std::string lastUpdatedAt;
  std::string statusMessage;
  Keyed requests;                  // the input requests still outstanding: key → request
  Keyed answers;                   // the answers to the current ask: key → response
  std::vector<std::string> given;  // every key answered over the task's life
  std::string outcome;             // the result (completed) or the error object (failed)
  bool cancelled = false;          // over for its work: cancelled, expired, or out of memory
  std::shared_ptr<Scheduler::ResponseWaiter> waiting;  // the work's wait in progress, if any
  Grant held;                                          // the bytes the record holds

  void moveTo(Status s, std::string message = {}) {
    status = s;
    statusMessage = std::move(message);
    lastUpdatedAt = timestamp();
  }
  // The task fails for want of memory: what it would have kept did not fit in the budget.
  void failForMemory();
  // Ends the work's wait, if any: the waiter to wake once the lock is let go.
  std::shared_ptr<Scheduler::ResponseWaiter> stop() {
    cancelled = true;
    return std::move(waiting);
  }
};

namespace {

using Waiters = std::vector<std::shared_ptr<Scheduler::ResponseWaiter>>;

void wake(const Waiters& waiters) {
  for (const auto& w : waiters)
    if (w) w->put({});
}

Value errorObject(const RpcError& error) {
  Value object = Value::object()
                     .set("code", Value::integer(error.code))
                     .set("message", Value::string(error.message));
  if (!error.data.empty()) object.set("data", Value::encoded(error.data));
  return object;
}

}  // namespace

void TaskStore::Record::failForMemory() {
  moveTo(Status::Failed, errors::outOfMemory().message);
  outcome = json::write(errorObject(errors::outOfMemory()));
}

TaskStore::TaskStore(Scheduler& scheduler, Budget& bytes, std::function<std::string()> newId, TaskLimits limits,
                     Subscribers* subscribers)
    : scheduler_(scheduler), bytes_(bytes), newId_(std::move(newId)), limits_(limits), subscribers_(subscribers) {}

std::vector<std::shared_ptr<Scheduler::ResponseWaiter>> TaskStore::expire(Clock::time_point now) {
  Waiters woken;
  while (!byAge_.empty() && byAge_.front()->expires <= now) {
    std::shared_ptr<Record> record = std::move(byAge_.front());
    byAge_.pop_front();
    byId_.erase(record->id);
    if (!over(record->status)) woken.push_back(record->stop());
  }
  return woken;
}

namespace {

// The DetailedTask of a record: its metadata, and what its status carries. With the lock held.
Value describe(const TaskStore::Record& r, const TaskLimits& limits);

}  // namespace

void TaskStore::told(const Record& r) {
  if (!subscribers_) return;
  std::string task = json::write(describe(r, limits_));
  outbox_.emplace_back(r.id, task.substr(1, task.size() - 2));
}

void TaskStore::announce() {
  if (!subscribers_) return;
  // Whoever holds announcing_ tells the whole queue, changes queued meanwhile by others included:
  // the queue's order is the order of the changes, and one teller keeps it.
  std::lock_guard telling(announcing_);
  for (;;) {
    std::pair<std::string, std::string> next;
    {
      std::lock_guard lock(mu_);
      if (outbox_.empty()) return;
      next = std::move(outbox_.front());
      outbox_.pop_front();
    }
    subscribers_->taskChanged(next.first, next.second);
  }
}

std::expected<TaskStore::Work, RpcError> TaskStore::create(json::Valid args, std::optional<json::Valid> responses) {
  Waiters woken;
  std::shared_ptr<Record> record;
  std::optional<RpcError> refused;
  {
    std::lock_guard lock(mu_);
    woken = expire(Clock::now());
    std::size_t bytes = kRecordBytes + args.text().size() + (responses ? responses->text().size() : 0);
    if (byId_.size() >= limits_.maxTasks) {
      refused = errors::tooManyTasks();
    } else if (!bytes_.take(bytes)) {
      refused = errors::outOfMemory();
    } else {
      record = std::make_shared<Record>(newId_(), Clock::now() + limits_.ttl, args, responses);
      record->held = Grant(bytes_, bytes);
      byId_.emplace(record->id, record);
      byAge_.push_back(record);
    }
  }
  wake(woken);
  if (refused) return std::unexpected(std::move(*refused));
  return Work(*this, std::move(record));
}

Answer TaskStore::get(std::string_view id) {
  Waiters woken;
  Answer answer = std::unexpected(errors::taskNotFound(id));
  {
    std::lock_guard lock(mu_);
    woken = expire(Clock::now());
    if (auto it = byId_.find(std::string(id)); it != byId_.end()) answer = describe(*it->second, limits_);
  }
  wake(woken);
  return answer;
}

Answer TaskStore::update(std::string_view id, json::Valid responses) {
  Waiters woken;
  Answer answer = std::unexpected(errors::taskNotFound(id));
  {
    std::lock_guard lock(mu_);
    woken = expire(Clock::now());
    if (auto it = byId_.find(std::string(id)); it != byId_.end()) {
      Record& r = *it->second;
      answer = Value::object();
      // An answer to a request that has its answer already refuses the whole update; answers to
      // keys the task never asked, or to a task that asks nothing now, are ignored.
      std::string scratch;
      json::MemberReader members(responses);
      while (members.next())
        if (auto key = members.name(scratch); std::find(r.given.begin(), r.given.end(), key) != r.given.end())
          answer = std::unexpected(errors::inputGivenAlready(key));
      if (answer && r.status == Status::InputRequired) {
        json::MemberReader answered(responses);
        while (answered.next()) {
          std::string key(answered.name(scratch));
          auto request = std::find_if(r.requests.begin(), r.requests.end(), [&](const auto& e) { return e.first == key; });
          if (request == r.requests.end()) continue;
          std::string text = json::compact(answered.value());
          if (!grow(r.held, bytes_, text.size())) {
            woken.push_back(r.stop());
            r.failForMemory();
            told(r);
            break;
          }
          r.requests.erase(request);
          r.given.push_back(key);
          r.answers.emplace_back(std::move(key), std::move(text));
        }
        if (r.status == Status::InputRequired && r.requests.empty()) {
          r.moveTo(Status::Working);
          told(r);
          woken.push_back(std::move(r.waiting));
        } else if (r.status == Status::InputRequired) {
          r.lastUpdatedAt = timestamp();
        }
      }
    }
  }
  wake(woken);
  announce();
  return answer;
}

Answer TaskStore::cancel(std::string_view id) {
  Waiters woken;
  Answer answer = std::unexpected(errors::taskNotFound(id));
  {
    std::lock_guard lock(mu_);
    woken = expire(Clock::now());
    if (auto it = byId_.find(std::string(id)); it != byId_.end()) {
      Record& r = *it->second;
      // A task that is over stays as it ended: cancelling it again, or after it ended, is acknowledged
      // all the same.
      if (!over(r.status)) {
        woken.push_back(r.stop());
        r.requests.clear();
        r.moveTo(Status::Cancelled, "Cancelled by the client");
        told(r);
      }
      answer = Value::object();
    }
  }
  wake(woken);
  announce();
  return answer;
}

void TaskStore::cancelAll() {
  Waiters woken;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, r] : byId_)
      if (!over(r->status)) {
        woken.push_back(r->stop());
        r->requests.clear();
        r->moveTo(Status::Cancelled, "The server is stopping");
        told(*r);
      }
  }
  wake(woken);
  announce();
}

namespace {

Value describe(const TaskStore::Record& r, const TaskLimits& limits) {
  Value task = Value::object()
                   .set("taskId", Value::string(r.id))
                   .set("status", Value::string(std::string(kStatusNames[static_cast<std::size_t>(r.status)])))
                   .set("createdAt", Value::string(r.createdAt))
                   .set("lastUpdatedAt", Value::string(r.lastUpdatedAt))
                   .set("ttlMs", Value::integer(limits.ttl.count()))
                   .set("pollIntervalMs", Value::integer(limits.pollInterval.count()));
  if (!r.statusMessage.empty()) task.set("statusMessage", Value::string(r.statusMessage));
  switch (r.status) {
    case Status::InputRequired: task.set("inputRequests", objectOf(r.requests)); break;
    case Status::Completed: task.set("result", Value::encoded(r.outcome)); break;
    case Status::Failed: task.set("error", Value::encoded(r.outcome)); break;
    default: break;
  }
  return task;
}

}  // namespace

TaskStore::Work::Work(TaskStore& store, std::shared_ptr<Record> record)
    : counted_(store.running.add()), store_(&store), record_(std::move(record)) {}

TaskStore::Work::~Work() = default;

json::Value TaskStore::Work::created() const {
  std::lock_guard lock(store_->mu_);
  return describe(*record_, store_->limits_).set("resultType", Value::string("task"));
}

json::Valid TaskStore::Work::args() const { return *record_->call[0]; }
std::optional<json::Valid> TaskStore::Work::inputResponses() const { return record_->call[1]; }

bool TaskStore::Work::cancelled() const {
  std::lock_guard lock(store_->mu_);
  return record_->cancelled || Clock::now() >= record_->expires;
}

// Each wait of a task's work is one ResponseWaiter, set in its record under the lock in the same
// step as the state it waits on: whoever changes that state (an update that gives the last answer,
// a cancel, an expiry) takes the waiter out and wakes it, even before the work waits on it, and the
// wait then ends at once. Only those wake it, and the deadline, and the scheduler's drain.

Task<bool> TaskStore::Work::pause(std::chrono::nanoseconds d) {
  auto waiter = std::make_shared<Scheduler::ResponseWaiter>(store_->scheduler_);
  {
    std::lock_guard lock(store_->mu_);
    if (record_->cancelled) co_return true;
    record_->waiting = waiter;
  }
  Clock::time_point until = std::min(Clock::now() + d, record_->expires);
  co_await waiter->wait(until);
  {
    std::lock_guard lock(store_->mu_);
    if (record_->waiting == waiter) record_->waiting.reset();
  }
  co_return cancelled();
}

Task<std::optional<json::ValidString>> TaskStore::Work::ask(json::Value requests) {
  auto waiter = std::make_shared<Scheduler::ResponseWaiter>(store_->scheduler_);
  bool failed = false;
  {
    std::lock_guard lock(store_->mu_);
    Record& r = *record_;
    if (r.cancelled) co_return std::nullopt;
    Keyed asked;
    std::size_t bytes = 0;
    for (const json::Member& m : requests.members()) {
      asked.emplace_back(m.name, json::write(m.value));
      bytes += m.name.size() + asked.back().second.size();
    }
    failed = !grow(r.held, store_->bytes_, bytes);
    if (failed) {
      r.cancelled = true;
      r.failForMemory();
    } else {
      r.requests = std::move(asked);
      r.answers.clear();
      r.moveTo(Status::InputRequired, "Waiting for the client's input");
      r.waiting = waiter;
    }
    store_->told(r);
  }
  store_->announce();
  if (failed) co_return std::nullopt;
  co_await waiter->wait(record_->expires);
  std::lock_guard lock(store_->mu_);
  Record& r = *record_;
  if (r.waiting == waiter) r.waiting.reset();
  // Woken by the last answer, the task is working again; by anything else, it is over.
  if (r.cancelled || r.status != Status::Working) co_return std::nullopt;
  std::string text = json::write(objectOf(r.answers));
  r.answers.clear();
  co_return json::ValidString(*json::validate(text));
}

void TaskStore::Work::finish(Answer answer) {
  std::string outcome = answer ? json::write(*answer) : json::write(errorObject(answer.error()));
  {
    std::lock_guard lock(store_->mu_);
    Record& r = *record_;
    if (over(r.status)) return;
    if (!grow(r.held, store_->bytes_, outcome.size())) {
      r.failForMemory();
    } else {
      r.outcome = std::move(outcome);
      if (answer) r.moveTo(Status::Completed);
      else r.moveTo(Status::Failed, answer.error().message);
      r.requests.clear();
    }
    store_->told(r);
  }
  store_->announce();
}

}  // namespace mcpdemo
