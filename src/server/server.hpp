// The server record and the path of every message: intake (Handle), replies (send, reply).
//
// Handle runs on the reading task only, one line at a time. send and reply may be called from any
// task: they encode on the calling task and hand one line to the output sink, which keeps
// concurrent lines whole.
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
#include <unordered_set>
#include <vector>

#include "server/json.hpp"
#include "server/rpc_error.hpp"
#include "server/tasks.hpp"
#include "tools/result.hpp"

// An input line decoded as a JSON-RPC message. ID and Params are raw JSON values, empty when the
// member is absent; they point into the line being handled.
struct message {
  std::string_view ID;
  std::optional<std::string> Method;
  std::string_view Params;
};

// Decodes a valid JSON text into a message; fails when it is not an object (or null), or when its
// "method" is neither a string nor null.
std::optional<message> decodeMessage(std::string_view text);

// A generic object from params: absent (empty) or null params give an empty object; anything but an
// object fails. `raw` must be a valid JSON text or empty.
std::optional<json::Value> decodeObject(std::string_view raw);

// The text of a raw JSON value without white space between tokens (unchanged if not valid JSON).
using json::compact;

// The answer to a request: a result, or an error.
using Answer = std::expected<json::Value, rpcError>;

class Server {
 public:
  // The output sink: writes one encoded message and a line feed as one line.
  using Sink = std::function<void(std::string_view)>;

  explicit Server(Sink sink);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Handles one line of input (line feed included, if any). Reading task only.
  void Handle(std::string_view line);

  // Encodes `msg` as one compact JSON text and writes it as one line. Any task.
  void send(const json::Value& msg);
  // Sends the response to the request `id` (a raw JSON value). Any task.
  void reply(std::string_view id, Answer answer);
  // Sends a notification. Any task.
  void notify(std::string_view method, json::Value params);
  // The message {"jsonrpc":"2.0","method":method,"params":params}: a notification, or a request
  // once it has an "id".
  static json::Value outgoing(std::string_view method, json::Value params);

  // Sends a request to the client and waits up to 10 s for its response: the whole response line
  // (trimmed), or nothing on time-out. Tool tasks only: the reading task delivers the answer.
  Task<std::optional<std::string>> askClient(std::string_view method, json::Value params);
  static constexpr std::chrono::seconds answerTimeout{10};

  // Answers every request but tools/call (defined with the method table).
  Answer dispatch(std::string_view method, const json::Value& params) const;
  // One page of tools/list.
  Answer toolsPage(const json::Value& params) const;

  // Checks the tool name of a tools/call request and starts a tool task for it, or answers at once
  // for an unknown tool. Reading task only.
  void startToolCall(std::string_view id, json::Value params);
  // Runs the tool `name`, on the tool task of its call.
  Task<ToolResult> callTool(std::string_view name, const json::Value& args, const json::Value* progressToken);

  // Fixed once NewServer returns; read without a lock.
  const Sink out;
  std::vector<std::string> tools;           // the tool descriptions, raw, in catalogue order
  std::unordered_set<std::string> toolNames;
  Scheduler scheduler;                      // runs the tool tasks; safe to use from any task

  // Guarded by mu: the server-to-client requests waiting for an answer, by id key, and the last id
  // given out. mu is never held while encoding, writing or waiting.
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<AnswerSlot>> pending;
  std::int64_t nextID = 1000;

  // The tool tasks started and not yet finished.
  WaitGroup running;

 private:
  friend std::unique_ptr<Server> NewServer(Sink out);
  void loadTools();
  // Hands a client's response (the trimmed line) to the request waiting for it, if any. Reading task.
  void routeResponse(const message& msg, std::string_view line);
};

// Builds the one server of the process and loads the tool catalogue into it.
std::unique_ptr<Server> NewServer(Server::Sink out);
