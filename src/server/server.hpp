// The server record and the path of every message: intake (Handle), replies and notifications
// (reply, notify, send), and requests to the client (askClient).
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
std::optional<message> decodeMessage(json::Valid text, const json::TopMembers* top = nullptr);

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
  Kind kind = Kind::Blank;
  bool isJson = false;    // for Invalid: valid JSON, only not a message
  std::string_view text;  // the line without the white space around it
  message msg;            // for Notification, Response and Request
};

// Reads one line of input (line feed included, if any); white space around it is trimmed first
// (see trim). Pure, any task.
Inbound readMessage(std::string_view line);

// What Handle did with a message.
struct Outcome {
  enum class Kind {
    Skipped,       // a blank line: nothing written
    Invalid,       // answered with an error whose id is null
    Notification,  // taken; nothing written
    Response,      // handed to the request of the server waiting for it, if any
    Answered,      // a request answered at once: its response has been written
    Started,       // a request that started a tool task, which writes its response later
  };
  Kind kind = Kind::Skipped;
  std::string_view id;  // the id of a request (Answered or Started) as it came, viewing the line
  bool failed = false;  // Answered with an error
};

// The params of a request as a generic object: absent or null params give an empty object; anything
// but an object fails.
std::optional<json::Valid> decodeObject(std::optional<json::Valid> params);

// The answer to a request: a result, or an error.
using Answer = std::expected<json::Value, rpcError>;

// The response to the request `id`, as one compact line: the envelope of every response sent,
// those of the transports' refusals included.
std::string responseLine(json::Valid id, const Answer& answer);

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

// What the layers above the core do with a request. Both run on the reading task.
struct Handlers {
  // Answers every request but tools/call.
  std::function<Answer(std::string_view method, json::Valid params)> dispatch;
  // Takes a tools/call request: counts a tool task into `running` and starts it (true), or answers
  // it at once with an error (false).
  std::function<bool(Server& server, json::Valid id, json::Valid params)> startToolCall;
};

struct Options {
  // How long askClient waits for the client's answer.
  std::chrono::nanoseconds answerTimeout = std::chrono::seconds(10);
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

  // Sends the response to the request `id`.
  void reply(json::Valid id, Answer answer);
  // Sends a notification, while serving the request `during` (a raw id, or empty).
  void notify(std::string_view method, json::Value params, std::string_view during = {});
  // Sends a request to the client and waits up to answerTimeout() for its response: the whole
  // response line (trimmed), or nothing on time-out. Tool tasks only: the reading task delivers the
  // answer.
  Task<std::optional<std::string>> askClient(std::string_view method, json::Value params,
                                             std::string_view during = {});

  Scheduler& scheduler() const { return scheduler_; }
  std::chrono::nanoseconds answerTimeout() const { return options_.answerTimeout; }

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
};

std::unique_ptr<Server> NewServer(Server::Sink out, const Handlers& handlers, Scheduler& scheduler,
                                  Options options = {});

}  // namespace mcpdemo
