// The Server record: one client's server, and the path of every message through it. handle() acts
// on a message that intake (intake.hpp) has read, looked up in the method table
// (method_table.hpp); each request is answered through its Responder (responder.hpp), and notify
// and askClient are the other ways out, each writing its envelope (envelope.hpp) and handing one
// whole line to the sink.
//
// The core knows no transport and no layer above it. A Server receives the output sink, the
// handlers of the layers above (the method table and the tool-call starter) and the Scheduler that
// runs tool tasks; all three outlive it. One Server serves one client: a stdio process, or one
// session of the HTTP transport.
//
// handle() runs on one task at a time, the reading task. A responder, notify and askClient may be
// used from any task: they encode on the calling task and hand one whole line to the sink.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/valid.hpp"
#include "json/value.hpp"
#include "runtime/budget.hpp"
#include "runtime/scheduler.hpp"
#include "runtime/task.hpp"
#include "runtime/wait_group.hpp"
#include "server/calls.hpp"
#include "server/checkup.hpp"
#include "server/client_requests.hpp"
#include "server/envelope.hpp"
#include "server/intake.hpp"
#include "server/method_table.hpp"
#include "server/responder.hpp"
#include "server/subscriptions.hpp"

namespace mcpdemo {

// What handle() did with a message.
struct Outcome {
  enum class Kind {
    Skipped,       // a blank line: nothing written
    Invalid,       // answered with an error whose id is null
    Notification,  // taken; nothing written
    Response,      // handed to the request of the server waiting for it, if any
    Answered,      // a request answered at once
    Started,       // a request that started a tool task, which answers it later
    Held,          // a request acknowledged and held open: nothing more is written for it unless
                   // the server ends it, and the client's cancel ends it without an answer
  };
  Kind kind = Kind::Skipped;
  std::string_view id;  // the id of a request (Answered, Started or Held) as it came, viewing the line
  // Invalid and Answered: the code of the error that answered, if it was one.
  std::optional<std::int64_t> errorCode = std::nullopt;
  // Invalid and Answered, when handle() was asked to return the answer (AnswerNow::Returned): the
  // response line, which has not gone to the sink.
  std::string response = {};
};

// Where handle() puts an answer given before it returns.
enum class AnswerNow : unsigned char {
  ToSink,    // the sink, like every other line
  Returned,  // Outcome::response: the transport writes it itself
};

class Server;

// What the tool-call starter did with a tools/call request.
enum class CallStart {
  Refused,   // answered at once with an error (an unknown tool, say)
  Answered,  // its tool ran at once (Context::atOnce) and answered
  Running,   // counted into `running`: a tool task answers it
};

// A request as the handler of its method sees it: its params (an object), the member of them that
// names what it acts on (MethodRow::named), whatever its kind, and its Context.
struct MethodRequest {
  json::Valid params;
  std::optional<json::Valid> named;
  const Context& context;

  // The named member when it is a string, decoded; nothing when it is absent or of another kind.
  std::optional<std::string> namedString() const {
    if (!named || json::kindOf(*named) != json::Value::Kind::String) return std::nullopt;
    return json::decodeString(named->text());
  }
};

// The handlers of the layers above the core, registered by method row. They run on the reading
// task.
struct Handlers {
  // Answers a request of a method with Role::Plain (or another role answered on the reading task).
  using Answerer = std::function<Answer(const MethodRequest& request)>;
  // Takes a tools/call request: answers it through `responder`, or moves the responder into a tool
  // task that does. `params` is the request's, an object: read its members with
  // json::MemberReader(params, &in.index).
  using CallStarter = std::function<CallStart(Server& server, const Inbound& in, json::Valid params,
                                              const Context& context, Responder& responder)>;

  std::array<Answerer, kMethodCount> answerers;
  CallStarter startToolCall;
  // Who hears of the changes of the process's catalogue, shared by every Server and outliving
  // them; none: nothing changes (listens are acknowledged with nothing agreed, and held).
  Subscribers* subscribers = nullptr;

  void answer(Method method, Answerer answerer) { answerers[static_cast<std::size_t>(method)] = std::move(answerer); }
  // Whether a request of `row`'s method in `era` has its handler here: the era serves the method,
  // and the catalogue has the method's answerer (tools/call: the call starter). A request of a
  // method answered by a handler that has none (a section the catalogue lacks, say) is answered as
  // one of a method the server does not know.
  bool answers(const MethodRow& row, Era era) const {
    if (!serves(row.served, era)) return false;
    if (row.role == Role::StartsCall) return static_cast<bool>(startToolCall);
    return static_cast<bool>(answerers[static_cast<std::size_t>(row.method)]);
  }
};

struct ServerOptions {
  // How long askClient waits for the client's answer.
  std::chrono::nanoseconds answerTimeout = std::chrono::seconds(10);
  // Every call, of either era, can be ended by the transport (cancel, endCalls): a transport whose
  // clients can go away with calls running (HTTP) sets it. Otherwise only modern calls can be, and
  // a legacy call's pause costs no frame of its own.
  bool endableCalls = false;
  // A modern tools/call request of at most this many bytes runs its tool on the reading task up to
  // the tool's first pause: a tool that needs none (echo, add, image, fail) is answered before
  // handle() returns. A transport that answers each client's requests in turn (HTTP) loses no
  // concurrency by it, and saves the hop to the pool and a stream; the bound keeps what a request
  // can make the reading task do small. 0: every call runs on a tool task, as legacy calls always
  // do (stdio reads on while they run).
  std::size_t modernCallsAtOnce = 0;
  // The sink takes large lines made as they are written (Outgoing::lazy), rather than whole: a
  // transport that holds what it sends within a budget (HTTP) makes them as its client takes them.
  bool lazyLines = false;
};

class Server {
 public:
  // Writes one outgoing line; called from any task, it keeps concurrent lines whole.
  using Sink = std::function<void(const Outgoing&)>;
  using InFlight = Calls::InFlight;

  Server(Sink out, const Handlers& handlers, Scheduler& scheduler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Handles one line of input (line feed included, if any), or a message read from one; says what
  // it did. `grant`: what the transport reserved for the request, which its responder holds (and a
  // call's tool task after it). `kept`: the checks that the transport found kept in the message,
  // for the check-up record, if one watches. `watching`: the record watched, when the transport
  // holds it while handle() runs (no count of it is taken then, which the client's requests on
  // other threads would contend for); none, and handle() takes the record it watches itself.
  // Reading task only.
  Outcome handle(std::string_view line) { return handle(readMessage(line)); }
  Outcome handle(const Inbound& in, Grant grant = {}, AnswerNow now = AnswerNow::ToSink, Checks kept = {},
                 Checkup* watching = nullptr);
  // Sends a notification, while serving the request `during` (a raw id, or empty).
  void notify(std::string_view method, json::Value params, std::string_view during = {});
  // Sends a request to the client and waits up to answerTimeout() for its response: the whole
  // response line (trimmed), or nothing on time-out, or at once when `cancellation` (that of the
  // call asking, if it can be ended) is cancelled. Tool tasks only: the reading task delivers the
  // answer.
  Task<std::optional<std::string>> askClient(std::string_view method, json::Value params,
                                             std::string_view during = {}, Cancellation* cancellation = nullptr);

  // The endable calls in flight: a modern one is ended by notifications/cancelled naming its id,
  // and any one by the transport.
  Calls& calls() { return calls_; }
  // Ends the call in flight whose id, as compact JSON text, is `key`. Any task.
  void cancel(std::string_view key) { calls_.cancel(key); }
  // Ends every call in flight, and forgets every subscription: nobody can receive their answers
  // or their notifications any more. Any task.
  void endCalls();

  // Keeps the check-up `record` of the client from the next message on: every message handled and
  // every answer written goes to it too. Set before handle(), or between two when no call of this
  // Server runs (a modern HTTP connection's session, whose requests are answered at once). The
  // Server does not own the record: whoever shows it does (the stdio entry; over HTTP the board,
  // which keeps the records of the clients seen last), so that a session whose record the board
  // has let go of keeps no record alive and records nothing more.
  // Watching the same record again costs nothing (a connection's requests may each name it).
  void watch(const std::shared_ptr<Checkup>& record) {
    if (checkup_.owner_before(record) || record.owner_before(checkup_)) checkup_ = record;
  }
  // The record, while its owner keeps it.
  std::shared_ptr<Checkup> checkup() const { return checkup_.lock(); }
  // Whether `record` is the one watching (without taking it).
  bool watches(const std::shared_ptr<Checkup>& record) const {
    return record && !checkup_.owner_before(record) && !record.owner_before(checkup_);
  }

  Scheduler& scheduler() const { return scheduler_; }
  // Who hears of the catalogue's changes.
  Subscribers& subscribers() const { return subscribers_; }
  std::chrono::nanoseconds answerTimeout() const { return options_.answerTimeout; }
  // Whether this call can be ended (see ServerOptions::endableCalls).
  bool endable(Era era) const { return era == Era::Modern || options_.endableCalls; }
  // Whether the sink takes lines made as they are written (see ServerOptions::lazyLines).
  bool lazyLines() const { return options_.lazyLines; }

  // The tool tasks started and not yet finished.
  WaitGroup running;

 private:
  friend class Responder;
  friend class Subscribers;

  // Hands one line to the sink.
  void send(const Outgoing& line) { out_(line); }
  // Ends the modern call that a notifications/cancelled names, if one is in flight.
  void cancelCall(std::optional<json::Valid> params);
  // Answers a request through `responder`, or hands it on; `outcome` says which.
  void handleRequest(const Inbound& in, Responder& responder, Outcome& outcome);
  // resources/subscribe and resources/unsubscribe of a legacy client.
  Answer subscription(const Inbound& in, json::Valid params, const Context& context);

  // Fixed at construction.
  const Sink out_;
  const Handlers& handlers_;
  Scheduler& scheduler_;
  const ServerOptions options_;
  Subscribers& subscribers_;

  // The check-up record of the client; none when nobody watches.
  std::weak_ptr<Checkup> checkup_;

  // Each with its own lock.
  ClientRequests asked_;
  Calls calls_;
};

}  // namespace mcpdemo
