// The Server record: one client's server, and the path of every message through it. handle() acts
// on a message that intake (intake.hpp) has read; reply, notify and askClient are the ways out, each
// writing its envelope (envelope.hpp) and handing one whole line to the sink.
//
// The core knows no transport and no layer above it. A Server receives the output sink, the
// handlers of the layers above (the method table and the tool-call starter) and the Scheduler that
// runs tool tasks; all three outlive it. One Server serves one client: a stdio process, or one
// session of the HTTP transport.
//
// handle() runs on one task at a time, the reading task. reply, notify and askClient may be called
// from any task: they encode on the calling task and hand one whole line to the sink.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/valid.hpp"
#include "json/value.hpp"
#include "runtime/scheduler.hpp"
#include "runtime/task.hpp"
#include "runtime/wait_group.hpp"
#include "server/calls.hpp"
#include "server/client_requests.hpp"
#include "server/envelope.hpp"
#include "server/intake.hpp"

namespace mcpdemo {

// What handle() did with a message.
struct Outcome {
  enum class Kind {
    Skipped,       // a blank line: nothing written
    Invalid,       // answered with an error whose id is null
    Notification,  // taken; nothing written
    Response,      // handed to the request of the server waiting for it, if any
    Answered,      // a request answered at once: its response has been written
    Started,       // a request that started a tool task, which writes its response later
    Held,          // a request acknowledged and held open: nothing more is written for it unless
                   // the server ends it, and the client's cancel ends it without an answer
  };
  Kind kind = Kind::Skipped;
  std::string_view id;  // the id of a request (Answered, Started or Held) as it came, viewing the line
  bool failed = false;  // Answered with an error
};

class Server;

// What the tool-call starter did with a tools/call request.
enum class CallStart {
  Refused,   // answered at once with an error (an unknown tool, say)
  Answered,  // its tool ran at once (Context::atOnce) and answered
  Running,   // counted into `running`: a tool task answers it
};

// What the layers above the core do with a request, told its Context. Both run on the reading
// task.
struct Handlers {
  // Answers every request but tools/call.
  std::function<Answer(std::string_view method, json::Valid params, const Context& context)> dispatch;
  // Takes a tools/call request: answers it, or starts a tool task for it.
  // `params` is the request's, an object: read its members with json::MemberReader(params,
  // &in.index).
  std::function<CallStart(Server& server, const Inbound& in, json::Valid params, const Context& context)> startToolCall;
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
};

class Server {
 public:
  // Writes one outgoing line; called from any task, it keeps concurrent lines whole.
  using Sink = std::function<void(const Outgoing&)>;
  using InFlight = Calls::InFlight;

  Server(Sink out, const Handlers& handlers, Scheduler& scheduler, ServerOptions options = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Handles one line of input (line feed included, if any), or a message read from one; says what
  // it did. Reading task only.
  Outcome handle(std::string_view line) { return handle(readMessage(line)); }
  Outcome handle(const Inbound& in);

  // Sends the response to the request `id`, in the envelope of its era.
  void reply(json::Valid id, Answer answer, Era era = Era::Legacy);
  // Sends a notification, while serving the request `during` (a raw id, or empty).
  void notify(std::string_view method, json::Value params, std::string_view during = {});
  // Sends a request to the client and waits up to answerTimeout() for its response: the whole
  // response line (trimmed), or nothing on time-out. Tool tasks only: the reading task delivers the
  // answer.
  Task<std::optional<std::string>> askClient(std::string_view method, json::Value params,
                                             std::string_view during = {});

  // The endable calls in flight: a modern one is ended by notifications/cancelled naming its id,
  // and any one by the transport.
  Calls& calls() { return calls_; }
  // Ends the call in flight whose id, as compact JSON text, is `key`. Any task.
  void cancel(std::string_view key) { calls_.cancel(key); }
  // Ends every call in flight: nobody can receive their answers any more. Any task.
  void endCalls() { calls_.endAll(); }

  Scheduler& scheduler() const { return scheduler_; }
  std::chrono::nanoseconds answerTimeout() const { return options_.answerTimeout; }
  // Whether this call can be ended (see ServerOptions::endableCalls).
  bool endable(Era era) const { return era == Era::Modern || options_.endableCalls; }

  // The tool tasks started and not yet finished.
  WaitGroup running;

 private:
  // Hands one line to the sink.
  void send(const json::Value& msg, std::string_view during, bool awaitsAnswer = false);
  // Ends the modern call that a notifications/cancelled names, if one is in flight.
  void cancelCall(std::optional<json::Valid> params);
  Outcome handleRequest(const Inbound& in);
  // Acknowledges the subscriptions/listen request `id`.
  void listen(json::Valid id);

  // Fixed at construction.
  const Sink out_;
  const Handlers& handlers_;
  Scheduler& scheduler_;
  const ServerOptions options_;

  // Each with its own lock.
  ClientRequests asked_;
  Calls calls_;
};

}  // namespace mcpdemo
