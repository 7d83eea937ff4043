// The server record and the path of every message: intake (Handle), replies and notifications
// (reply, notify, send), and requests to the client (askClient).
//
// Each request is served in its protocol era, which readMessage decides once; what the era changes
// is listed at Context, below.
//
// The core knows no transport and no layer above it. NewServer receives the output sink, the
// handlers of the layers above (the method table and the tool-call starter) and the Scheduler that
// runs tool tasks; all three outlive the Server. One Server serves one client: a stdio process, or
// one session of the HTTP transport.
//
// Handle runs on one task at a time, the reading task. reply, notify, send and askClient may be
// called from any task: they encode on the calling task and hand one whole line to the sink.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "runtime/scheduler.hpp"
#include "runtime/task.hpp"
#include "runtime/wait_group.hpp"
#include "server/revisions.hpp"
#include "server/rpc_error.hpp"

namespace mcpdemo {

// An input line decoded as a JSON-RPC message: the members "id", "method" and "params". ID and
// Params view the line being handled.
struct message {
  std::optional<json::Valid> ID;
  std::optional<std::string> Method;
  std::optional<json::Valid> Params;
};

// Decodes a valid JSON text into a message; fails when it is not an object (or null), or when its
// "method" is neither a string nor null. With `top`, the members that validation noted are used
// rather than walked again.
std::optional<message> decodeMessage(json::Valid text, const json::Members* top = nullptr);

// The log levels, lowest first.
enum class LogLevel : unsigned char { debug, info, notice, warning, error, critical, alert, emergency };

// The level that `name` names; nothing for any other text.
std::optional<LogLevel> logLevelNamed(std::string_view name);

// What differs by era, decided once for each request (readMessage, and Handle for what the call
// may do) and handed to the layers above with it; nothing below asks the message again.
//
//                     legacy                               modern
//   result            as the method made it                + "resultType", and the server's
//                                                            identity in "_meta"
//   lists, reads      as made                              + "ttlMs" and "cacheScope"
//   methods           initialize, ping, logging/setLevel   server/discover
//   unknown resource  -32002                               -32602, the uri in "data"
//   bad arguments     -32602                               a tool result with isError true
//   log messages      always                               only at or above the request's logLevel
//   asking the client a request, answered within 10 s      an input_required result; the retry
//                                                          carries the answer in inputResponses
//   cancellation      dropped                              ends the call; nothing more written
//   subscriptions     -                                    subscriptions/listen: acknowledged
//                                                          and held (the catalogue never changes)
struct Context {
  Era era = Era::Legacy;
  // The lowest level of log notification the request wants; none for none.
  std::optional<LogLevel> logLevel = LogLevel::debug;
  // Modern: the client declared the roots capability.
  bool roots = false;
  // A tools/call may run its tool on the reading task up to the tool's first pause
  // (Options::modernCallsAtOnce).
  bool atOnce = false;

  bool logs(LogLevel level) const { return logLevel && level >= *logLevel; }
};

// What a line of input holds, decided once: trimmed, validated and decoded. It views the line,
// which must outlive it. A transport that must decide something before the message is handled
// (which session, whether to take it now) reads it with readMessage and hands it to Handle.
struct Inbound {
  enum class Kind {
    Blank,         // nothing but white space
    Invalid,       // not JSON, or JSON that is not an object (a batch, a string, ...)
    Notification,  // a method without an id, or with a null id
    Response,      // no method: the client's answer to a request of the server
    Request,       // a method and an id
  };
  // What a message means to a transport, so that a transport never reads a method name.
  enum class Role : unsigned char {
    Other,
    OpensSession,  // a legacy initialize request
    StartsCall,    // a tools/call request, of either era: its response comes from a tool task
    Initialized,   // the legacy notifications/initialized notification
    Listens,       // a modern subscriptions/listen request: acknowledged, then held open until cancelled
  };
  Kind kind = Kind::Blank;
  bool isJson = false;    // for Invalid: valid JSON, only not a message
  std::string_view text;  // the line without the white space around it
  message msg;            // for Notification, Response and Request
  // For a Request: Modern when its params._meta names a protocol revision (whatever that member
  // holds), when it is server/discover, or when the transport says so; Legacy otherwise. Everything else is Legacy. Decided
  // here once: Handle and the layers above take it from here.
  Era era = Era::Legacy;
  // For a modern Request: its params._meta, when that is an object, and what it says, read once:
  // the Context it is served in (the revision, which must be the modern one, the client's
  // capabilities and the optional log level), or the error that answers it.
  std::optional<json::Valid> meta = std::nullopt;
  std::expected<Context, rpcError> context = Context{};
  // For a modern Request of a method that names what it acts on (namingMember): that member of its
  // params, whatever its kind, when there is one.
  std::optional<json::Valid> named = std::nullopt;
  Role role = Role::Other;
  // For a Request: the members of its params as validation noted them (or one walk here, when it
  // could not), so that the layers above read them again without a walk (when they are an object
  // of at most json::Members::kMax members); and the progress token of its params._meta, unless
  // absent or null.
  json::Members params = {};
  std::optional<json::Valid> progressToken = std::nullopt;
};

// The member of params by which a request of `method` names what it acts on: "name" for tools/call
// and prompts/get, "uri" for resources/read; empty for the other methods.
std::string_view namingMember(std::string_view method);

// Reads one line of input (line feed included, if any); white space around it is trimmed first
// (see trim). Pure, any task.
// `modern`: the transport knows a request to be modern whatever its body holds (HTTP: its
// MCP-Protocol-Version header names the modern revision), so that one whose _meta lacks the
// revision is answered as a modern request that lacks it.
Inbound readMessage(std::string_view line, bool modern = false);

// What Handle did with a message.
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

// The params of a request as a generic object: absent or null params give an empty object; anything
// but an object fails.
std::optional<json::Valid> decodeObject(std::optional<json::Valid> params);

// The answer to a request: a result, or an error.
using Answer = std::expected<json::Value, rpcError>;

// The error response to the request `id`, as one compact line: the one envelope of every error
// sent, those of the transports' refusals included.
std::string errorLine(json::Valid id, const rpcError& error);
// The code of an error response as errorLine writes it; nothing for any other line.
std::optional<std::int64_t> errorCodeOf(std::string_view line);


// The cancellation of one modern tool call in flight. cancel() comes from the reading task; the
// call's task asks cancelled() before each line it writes, and a pause() ends at once on cancel.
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

// One outgoing line, and what a transport needs to route it.
struct Outgoing {
  std::string_view line;       // one compact JSON text, without line feed
  std::string_view requestID;  // the id, as it came, of the client's request that the line answers
                               // or was sent while serving; empty when none
  bool isResponse;             // the line is the response to requestID: nothing follows for it
  bool awaitsAnswer = false;   // the line is a request to the client whose answer the server waits
                               // for, its time-out counting once the sink returns: a sink that holds
                               // lines back writes this one at once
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
  // &in.params).
  std::function<CallStart(Server& server, const Inbound& in, json::Valid params, const Context& context)> startToolCall;
};

struct Options {
  // How long askClient waits for the client's answer.
  std::chrono::nanoseconds answerTimeout = std::chrono::seconds(10);
  // Every call, of either era, can be ended by the transport (cancel, endCalls): a transport whose
  // clients can go away with calls running (HTTP) sets it. Otherwise only modern calls can be, and
  // a legacy call's pause costs no frame of its own.
  bool endableCalls = false;
  // A modern tools/call request of at most this many bytes runs its tool on the reading task up to
  // the tool's first pause: a tool that needs none (echo, add, image, fail) is answered before
  // Handle returns. A transport that answers each client's requests in turn (HTTP) loses no
  // concurrency by it, and saves the hop to the pool and a stream; the bound keeps what a request
  // can make the reading task do small. 0: every call runs on a tool task, as legacy calls always
  // do (stdio reads on while they run).
  std::size_t modernCallsAtOnce = 0;
};

class Server {
 public:
  // Writes one outgoing line; called from any task, it keeps concurrent lines whole.
  using Sink = std::function<void(const Outgoing&)>;

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Handles one line of input (line feed included, if any), or a message read from one; says what
  // it did. Reading task only.
  Outcome Handle(std::string_view line) { return Handle(readMessage(line)); }
  Outcome Handle(const Inbound& in);

  // Sends the response to the request `id`, in the envelope of its era.
  void reply(json::Valid id, Answer answer, Era era = Era::Legacy);
  // Sends a notification, while serving the request `during` (a raw id, or empty).
  void notify(std::string_view method, json::Value params, std::string_view during = {});
  // Sends a request to the client and waits up to answerTimeout() for its response: the whole
  // response line (trimmed), or nothing on time-out. Tool tasks only: the reading task delivers the
  // answer.
  Task<std::optional<std::string>> askClient(std::string_view method, json::Value params,
                                             std::string_view during = {});

  // A call in flight, cancellable while the guard lives: a modern one by notifications/cancelled
  // naming its id, and any one by the transport. Reading task (made), any task (destroyed).
  class InFlight {
   public:
    InFlight(Server& server, std::string key);
    ~InFlight();
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    Cancellation& cancellation() const { return *cancellation_; }

   private:
    Server& server_;
    const std::string key_;
    const std::shared_ptr<Cancellation> cancellation_;
  };

  // Ends the call in flight whose id, as compact JSON text, is `key`: its pause ends, and nothing
  // more is written for it. Nothing when none is. Any task.
  void cancel(std::string_view key);
  // Ends every call in flight, as cancel does: nobody can receive their answers any more. Any task.
  void endCalls();

  Scheduler& scheduler() const { return scheduler_; }
  std::chrono::nanoseconds answerTimeout() const { return options_.answerTimeout; }
  // Whether this call can be ended (see Options::endableCalls).
  bool endable(Era era) const { return era == Era::Modern || options_.endableCalls; }

  // The tool tasks started and not yet finished.
  WaitGroup running;

 private:
  friend std::unique_ptr<Server> NewServer(Sink out, const Handlers& handlers, Scheduler& scheduler,
                                           Options options);
  Server(Sink out, const Handlers& handlers, Scheduler& scheduler, Options options);

  // Encodes `msg` as one compact JSON text and hands it to the sink.
  void send(const json::Value& msg, std::string_view during, bool awaitsAnswer = false);
  // Hands a client's response (the trimmed line) to the request waiting for it, if any.
  void routeResponse(const message& msg, std::string_view line);
  // Ends the modern call that a notifications/cancelled names, if one is in flight.
  void cancelCall(std::optional<json::Valid> params);
  Outcome handleRequest(const Inbound& in);
  // Acknowledges the subscriptions/listen request `id`.
  void listen(json::Valid id);

  // Fixed once NewServer returns.
  const Sink out;
  const Handlers& handlers_;
  Scheduler& scheduler_;
  const Options options_;

  // Guarded by mu: the requests to the client waiting for an answer, by id, and the last id given
  // out. mu is never held while encoding, writing or waiting.
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Scheduler::ResponseWaiter>> pending;
  std::int64_t nextID = 1000;
  // The endable calls in flight, by id as compact JSON text.
  std::unordered_map<std::string, std::shared_ptr<Cancellation>> inFlight;
};

std::unique_ptr<Server> NewServer(Server::Sink out, const Handlers& handlers, Scheduler& scheduler,
                                  Options options = {});

}  // namespace mcpdemo
