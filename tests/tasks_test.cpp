// The task store: the lifecycle of a task as its client sees it through tasks/get, tasks/update
// and tasks/cancel, the bounds, and the expiry; with work of the tests' own.
#include "server/tasks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "methods/methods.hpp"
#include "server/server.hpp"

namespace {

// The id the tests' stores give their n-th task. Appended rather than "t" + ..., which g++ 12 at
// -O3 (the Windows build) takes for a possible overlap.
std::string taskId(int n) {
  std::string id = "t";
  id += std::to_string(n);
  return id;
}

using namespace mcpdemo;
using namespace std::chrono_literals;
using json::Value;

json::Valid valid(const std::string& text) { return *json::validate(text); }

// An answer as compact text: the result, or the error's code and message.
std::string text(const Answer& a) {
  if (a) return json::write(*a);
  return std::to_string(a.error().code) + " " + a.error().message;
}

// The work the tests give a task. Each takes its outcome into a variable before testing it (see
// task_tools.cpp: g++ 12 and `if (co_await ...)`).
using Body = std::function<Task<Answer>(TaskStore::Work&)>;

Task<Answer> completes(TaskStore::Work&) { co_return Value::object().set("done", Value::boolean(true)); }
Task<Answer> failsWithAProtocolError(TaskStore::Work&) { co_return std::unexpected(RpcError{-32603, "boom"}); }
Task<Answer> pausesForAnHour(TaskStore::Work& work) {
  constexpr std::chrono::nanoseconds kHour = 1h;
  bool cut = co_await work.pause(kHour);
  co_return Value::object().set("cut", Value::boolean(cut));
}
// Asks for two inputs at once, then reports the answers it got.
Task<Answer> asksTwice(TaskStore::Work& work) {
  Value requests = Value::object()
                       .set("a", Value::object().set("method", Value::string("elicitation/create")))
                       .set("b", Value::object().set("method", Value::string("roots/list")));
  std::optional<json::ValidString> answers = co_await work.ask(std::move(requests));
  if (!answers) co_return std::unexpected(RpcError{-32603, "no answers"});
  co_return Value::object().set("answers", Value::raw(answers->view()));
}

Detached run(TaskStore::Work work, Body body) {
  co_await work.scheduler().schedule();
  work.finish(co_await body(work));
}

class TaskStoreTest : public ::testing::Test {
 protected:
  explicit TaskStoreTest(TaskLimits limits = {}, std::size_t bytes = 1 << 20)
      : budget_(bytes), store_(scheduler_, budget_, [this] { return taskId(++made_); }, limits) {}
  ~TaskStoreTest() override {
    store_.cancelAll();
    store_.running.wait();
  }

  // Makes a task running `body`: its CreateTaskResult, or the error that refused it.
  std::string start(Body body, const std::string& args = "{}") {
    std::expected<TaskStore::Work, RpcError> work = store_.create(valid(args), std::nullopt);
    if (!work) return std::to_string(work.error().code) + " " + work.error().message;
    std::string created = json::write(work->created());
    run(std::move(*work), std::move(body));
    return created;
  }

  // tasks/get of `id` once its status is `status`: waits up to 10 s, then fails with what it saw.
  std::string await(const std::string& id, const std::string& status) {
    std::string seen;
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      seen = text(store_.get(id));
      if (seen.find(R"("status":")" + status + '"') != std::string::npos) return seen;
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << id << " never reached " << status << "; last seen: " << seen;
    return seen;
  }

  Scheduler scheduler_{2};
  Budget budget_;
  int made_ = 0;
  TaskStore store_;
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(TaskStoreTest, ACreatedTaskIsThereAtOnceAndEndsAsItsWorkAnswers) {
  struct Case {
    const char* what;
    Body body;
    std::string status;
    std::vector<std::string> shows;
    std::vector<std::string> lacks;
  };
  const Case cases[] = {
      {"a result: completed, the result inlined", completes, "completed", {R"("result":{"done":true})"}, {"error"}},
      {"a JSON-RPC error: failed, the error inlined",
       failsWithAProtocolError,
       "failed",
       {R"("error":{"code":-32603,"message":"boom"})", R"("statusMessage":"boom")"},
       {"result"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string created = start(c.body);
    std::string id = taskId(made_);
    EXPECT_TRUE(has(created, R"("resultType":"task")") && has(created, R"("status":"working")")) << created;
    EXPECT_TRUE(has(created, R"("ttlMs":600000)") && has(created, R"("pollIntervalMs":500)")) << created;
    std::string ended = await(id, c.status);
    for (const std::string& part : c.shows) EXPECT_TRUE(has(ended, part)) << ended;
    for (const std::string& part : c.lacks) EXPECT_FALSE(has(ended, '"' + part + '"')) << ended;
    EXPECT_FALSE(has(ended, "resultType")) << "the envelope adds it, as for every result";
  }
}

TEST_F(TaskStoreTest, InputIsAnsweredKeyByKeyAndAnAnsweredKeyCannotBeAnsweredAgain) {
  start(asksTwice);
  std::string asking = await("t1", "input_required");
  EXPECT_TRUE(has(asking, R"("inputRequests":{"a":{"method":"elicitation/create"},"b":{"method":"roots/list"}})")) << asking;
  struct Step {
    const char* what;
    std::string responses;
    std::string answer;
    std::string status;  // the task's afterwards
  };
  const Step steps[] = {
      {"a key never asked: ignored", R"({"zzz":{}})", "{}", R"("inputRequests":{"a":)"},
      {"one of two keys: the other stays asked", R"({"a":{"action":"accept"}})", "{}", R"("inputRequests":{"b":)"},
      {"the answered key again: refused, nothing taken", R"({"a":{},"b":{}})", "-32602 Input already given for key: a",
       R"("inputRequests":{"b":)"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(text(store_.update("t1", valid(s.responses))), s.answer);
    EXPECT_TRUE(has(text(store_.get("t1")), s.status)) << text(store_.get("t1"));
  }
  EXPECT_EQ(text(store_.update("t1", valid(R"({"b":{"roots":[]}})"))), "{}");
  std::string done = await("t1", "completed");
  EXPECT_TRUE(has(done, R"("answers":{"a":{"action":"accept"},"b":{"roots":[]}})")) << done;
  EXPECT_FALSE(has(done, "inputRequests")) << done;
}

TEST_F(TaskStoreTest, CancelEndsTheWorkAndIsAcknowledgedAgainOnceOver) {
  start(pausesForAnHour);
  EXPECT_EQ(text(store_.cancel("t1")), "{}");
  EXPECT_TRUE(has(text(store_.get("t1")), R"("status":"cancelled")"));
  // Its pause ended: the work is over long before its hour, and its answer changes nothing.
  store_.running.wait();
  EXPECT_TRUE(has(text(store_.get("t1")), R"("status":"cancelled")"));
  EXPECT_EQ(text(store_.cancel("t1")), "{}");
  EXPECT_EQ(text(store_.update("t1", valid(R"({"a":{}})"))), "{}");
}

TEST_F(TaskStoreTest, AnUnknownIdIsInvalidParamsNamingIt) {
  for (const Answer& a : {store_.get("nope"), store_.cancel("nope"), store_.update("nope", valid("{}"))}) {
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().code, -32602);
    EXPECT_EQ(a.error().message, "Failed to retrieve task: Task not found");
    EXPECT_EQ(a.error().data, R"({"taskId":"nope"})");
  }
}

class BoundedTaskStore : public TaskStoreTest {
 protected:
  BoundedTaskStore() : TaskStoreTest(TaskLimits{.maxTasks = 2}, 2048) {}
};

class ExpiringTaskStore : public TaskStoreTest {
 protected:
  ExpiringTaskStore() : TaskStoreTest(TaskLimits{.maxTasks = 1, .ttl = 50ms}) {}
};

TEST_F(BoundedTaskStore, RefusesBeyondItsCountAndItsBytes) {
  EXPECT_TRUE(has(start(pausesForAnHour), "t1"));
  // Arguments too large for what is left of the budget: refused, and nothing is kept of them.
  std::size_t before = budget_.used();
  EXPECT_EQ(start(completes, R"({"a":")" + std::string(2048, 'x') + R"("})"), "-32603 Internal error: out of memory");
  EXPECT_EQ(budget_.used(), before);
  EXPECT_TRUE(has(start(pausesForAnHour), "t2"));
  EXPECT_EQ(start(completes), "-32603 Internal error: too many tasks at once; try again later");
}

TEST_F(BoundedTaskStore, AResultBeyondTheBudgetFailsTheTask) {
  start([](TaskStore::Work&) -> Task<Answer> { co_return Value::string(std::string(4096, 'x')); });
  EXPECT_TRUE(has(await("t1", "failed"), R"("error":{"code":-32603,"message":"Internal error: out of memory"})"));
}

TEST_F(ExpiringTaskStore, AnExpiredTaskIsForgottenAndItsWorkEnds) {
  start(pausesForAnHour);
  // Its time to live is 50 ms: however late the test looks, the task is gone by then, and its
  // work, which would pause for an hour, has ended.
  std::string seen;
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    seen = text(store_.get("t1"));
    if (seen.starts_with("-32602")) break;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(seen, "-32602 Failed to retrieve task: Task not found");
  store_.running.wait();
  // Its place, the only one, is free again.
  EXPECT_TRUE(has(start(completes), "t2"));
}

// A full-catalogue Server with its task store and subscriptions, as the entries wire them, over a
// sink that keeps every line.
class FullServer {
 public:
  FullServer()
      : catalogue_(*methods::loadCatalogue(CatalogueKind::Full)),
        handlers_(methods::handlers(catalogue_, tools::starter([](int) {}, catalogue_.toolTable))),
        subscribers_(catalogue_.changes),
        store_(scheduler_, budget_, [this] { return taskId(++made_); }, TaskLimits{}, &subscribers_) {
    handlers_.subscribers = &subscribers_;
    methods::serveTasks(handlers_, store_, catalogue_, [](int) {});
    server_ = std::make_unique<Server>([this](const Outgoing& o) { record(o); }, handlers_, scheduler_);
  }
  ~FullServer() {
    server_->running.wait();
    store_.cancelAll();
    store_.running.wait();
  }

  // A request line: legacy when `capabilities` is empty, else modern with those capabilities.
  static std::string request(int id, const std::string& method, const std::string& params,
                             const std::string& capabilities);

  // The response to `line` (the line with its id; for a listen, its acknowledgment, the first
  // line), once every tool task it started has ended. A task running meanwhile may write to a
  // listen after it.
  std::string answer(const std::string& line) {
    server_->handle(line);
    server_->running.wait();
    std::size_t at = line.find(R"("id":)");
    std::string id = line.substr(at, line.find(',', at) - at) + R"(,"jsonrpc")";
    std::lock_guard lock(mu_);
    auto response = std::find_if(lines_.rbegin(), lines_.rend(), [&](const std::string& l) { return has(l, id); });
    std::string last = response != lines_.rend() ? *response : lines_.empty() ? "(no line)" : lines_.front();
    lines_.clear();
    return last;
  }

  // tasks/get of `id` once its status is `status` (a request of the extension): waits up to 10 s.
  std::string await(const std::string& id, const std::string& status) {
    const std::string tasks = R"({"extensions":{"io.modelcontextprotocol/tasks":{}}})";
    std::string seen;
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      seen = answer(request(999, "tasks/get", R"({"taskId":")" + id + R"("})", tasks));
      if (has(seen, R"("status":")" + status + '"')) return seen;
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << id << " never reached " << status << "; last seen: " << seen;
    return seen;
  }

  // The lines written for the request `id` (as JSON text) so far, in order.
  std::vector<std::string> linesOf(const std::string& id) {
    std::lock_guard lock(mu_);
    return routed_[id];
  }

 private:
  void record(const Outgoing& o) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(o.line);
    if (!o.requestID.empty()) routed_[std::string(o.requestID)].emplace_back(o.line);
  }

  methods::Catalogue catalogue_;
  Handlers handlers_;
  Scheduler scheduler_{2};
  Budget budget_{1 << 20};
  int made_ = 0;
  Subscribers subscribers_;
  TaskStore store_;
  std::mutex mu_;
  std::vector<std::string> lines_;                                // guarded by mu_
  std::map<std::string, std::vector<std::string>> routed_;        // guarded by mu_
  std::unique_ptr<Server> server_;
};

std::string FullServer::request(int id, const std::string& method, const std::string& params, const std::string& capabilities) {
  std::string members = params.substr(1, params.size() - 2);
  std::string meta = capabilities.empty() ? ""
                                          : R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
                                            R"("io.modelcontextprotocol/clientCapabilities":)" +
                                                capabilities + "}";
  std::string all = members.empty() || meta.empty() ? members + meta : members + "," + meta;
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":{)" + all + "}}";
}

std::string request(int id, const std::string& method, const std::string& params, const std::string& capabilities) {
  return FullServer::request(id, method, params, capabilities);
}

TEST(TasksOverTheServer, WhoMayAskWhatAndTheErrorsOfBadInput) {
  const std::string tasks = R"({"extensions":{"io.modelcontextprotocol/tasks":{}}})";
  const std::string none = "{}";
  const std::string legacy = "";
  const std::string needsTasks =
      R"("code":-32021,"data":{"requiredCapabilities":{"extensions":{"io.modelcontextprotocol/tasks":{}}}},)"
      R"("message":"Missing required client capability")";
  struct Case {
    const char* what;
    std::string method, params, capabilities;
    std::string answer;  // a part of the response line
  };
  const Case cases[] = {
      {"tasks/get from a client without the extension", "tasks/get", R"({"taskId":"t1"})", none, needsTasks},
      {"tasks/cancel from a client without the extension", "tasks/cancel", R"({"taskId":"t1"})", none, needsTasks},
      {"tasks/update from a client without the extension", "tasks/update", R"({"taskId":"t1","inputResponses":{}})",
       none, needsTasks},
      {"tasks/get in the legacy era", "tasks/get", R"({"taskId":"t1"})", legacy,
       R"("code":-32601,"message":"Method not found: tasks/get")"},
      {"no taskId", "tasks/get", "{}", tasks, R"("message":"params.taskId must be a string")"},
      {"a taskId that is no string", "tasks/cancel", R"({"taskId":1})", tasks,
       R"("message":"params.taskId must be a string")"},
      {"an unknown task", "tasks/get", R"({"taskId":"t9"})", tasks,
       R"("code":-32602,"data":{"taskId":"t9"},"message":"Failed to retrieve task: Task not found")"},
      {"tasks/update without inputResponses", "tasks/update", R"({"taskId":"t9"})", tasks,
       R"("message":"inputResponses must be an object of objects")"},
      {"tasks/update with an answer that is no object", "tasks/update", R"({"taskId":"t9","inputResponses":{"a":1}})",
       tasks, R"("message":"inputResponses must be an object of objects")"},
      {"a tool that runs only as a task, without the extension", "tools/call", R"({"name":"failing_job"})", none,
       needsTasks},
      {"the same in the legacy era", "tools/call", R"({"name":"confirm_delete","arguments":{"filename":"f"}})", legacy,
       needsTasks},
      {"a tool that may run as a task, without the extension: a plain call", "tools/call",
       R"({"name":"slow_compute","arguments":{"seconds":0}})", none, R"("text":"slept 0 s")"},
      {"the same in the legacy era", "tools/call", R"({"name":"slow_compute","arguments":{"seconds":0}})", legacy,
       R"({"content":[{"text":"slept 0 s","type":"text"}],"isError":false})"},
      {"a task's call whose inputResponses are bad", "tools/call", R"({"name":"multi_input","inputResponses":[]})",
       tasks, R"("message":"inputResponses must be an object of objects")"},
      {"input gathered before the task: asked for first", "tools/call", R"({"name":"test_tool_with_task"})", tasks,
       R"("inputRequests":{"user_name":{"method":"elicitation/create")"},
      {"task status notifications from a client without the extension", "subscriptions/listen",
       R"({"notifications":{"taskIds":["t1"]}})", none, needsTasks},
      {"greet never makes a task", "tools/call", R"({"name":"greet","arguments":{"name":"W"}})", tasks,
       R"("text":"Hello, W!")"},
  };
  FullServer s;
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string line = s.answer(request(++id, c.method, c.params, c.capabilities));
    EXPECT_TRUE(has(line, c.answer)) << line;
    EXPECT_FALSE(has(line, R"("resultType":"task")")) << line;
  }
}

TEST(TasksOverTheServer, ACallThatMakesATaskIsAnsweredWithItAndTheTaskIsThere) {
  const std::string tasks = R"({"extensions":{"io.modelcontextprotocol/tasks":{}}})";
  FullServer s;
  std::string created = s.answer(request(1, "tools/call", R"({"name":"failing_job"})", tasks));
  EXPECT_TRUE(has(created, R"("resultType":"task","status":"working","taskId":"t1")")) << created;
  std::string got = s.answer(request(2, "tasks/get", R"({"taskId":"t1"})", tasks));
  EXPECT_TRUE(has(got, R"("resultType":"complete","status":"working","taskId":"t1")")) << got;
  EXPECT_TRUE(has(s.answer(request(3, "tasks/cancel", R"({"taskId":"t1"})", tasks)), R"("resultType":"complete"})"));
  EXPECT_TRUE(has(s.answer(request(4, "tasks/get", R"({"taskId":"t1"})", tasks)), R"("status":"cancelled")"));
}

// What a listen for a task hears: each status change of that task once, in order, as tasks/get
// would show it then; nothing of the tasks it did not name.
TEST(TasksOverTheServer, AListenForATaskHearsEachOfItsStatusChangesOnceAndInOrder) {
  const std::string tasks = R"({"extensions":{"io.modelcontextprotocol/tasks":{}}})";
  FullServer s;
  std::string ack = s.answer(request(1, "subscriptions/listen", R"({"notifications":{"taskIds":["t1","t1","t9",7]}})", tasks));
  EXPECT_TRUE(has(ack, R"("notifications":{"taskIds":["t1","t9"]})")) << ack;

  EXPECT_TRUE(has(s.answer(request(2, "tools/call", R"({"name":"multi_input"})", tasks)), R"("taskId":"t1")"));
  EXPECT_TRUE(has(s.answer(request(3, "tools/call", R"({"name":"protocol_error_job"})", tasks)), R"("taskId":"t2")"));
  std::string asking = s.await("t1", "input_required");
  s.await("t2", "failed");
  // One answer of two: still input_required, which is no change of status.
  s.answer(request(4, "tasks/update", R"({"taskId":"t1","inputResponses":{"name":{"action":"accept","content":{"name":"Ada"}}}})", tasks));
  s.answer(request(5, "tasks/update", R"({"taskId":"t1","inputResponses":{"confirm":{"action":"accept","content":{"confirm":true}}}})", tasks));
  std::string completed = s.await("t1", "completed");
  s.answer(request(6, "tasks/cancel", R"({"taskId":"t1"})", tasks));  // over already: no change

  std::vector<std::string> heard = s.linesOf("1");
  ASSERT_EQ(heard.size(), 4u) << testing::PrintToString(heard);
  EXPECT_TRUE(has(heard[0], "notifications/subscriptions/acknowledged")) << heard[0];
  const std::string prefix =
      R"({"jsonrpc":"2.0","method":"notifications/tasks","params":{"_meta":{"io.modelcontextprotocol/subscriptionId":1},)";
  std::vector<std::string> statuses;
  for (std::size_t i = 1; i < heard.size(); ++i) {
    EXPECT_TRUE(heard[i].starts_with(prefix)) << heard[i];
    EXPECT_TRUE(has(heard[i], R"("taskId":"t1")")) << heard[i];
    std::size_t at = heard[i].find(R"("status":")");
    statuses.push_back(at == std::string::npos ? "?" : heard[i].substr(at + 10, heard[i].find('"', at + 10) - at - 10));
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"input_required", "working", "completed"}));
  // The last carries what tasks/get showed: the result, and the same members.
  EXPECT_TRUE(has(heard[3], R"("result":{"content":[{"text":"Hello, Ada: confirmed")")) << heard[3];
  EXPECT_TRUE(has(asking, R"("inputRequests":{"confirm":)")) << asking;
  EXPECT_TRUE(has(heard[1], R"("inputRequests":{"confirm":)")) << heard[1];
}

}  // namespace
