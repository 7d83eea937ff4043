// Asking the client: the questions a tool or prompt puts to the client, the checks of the answers,
// and the two ways of putting them, one per era.
//
// A Dialogue is a list of rounds, each a few Questions. In the legacy era a tool asks each question
// in turn with a request to the client (Server::askClient: tools/asking.cpp) and waits. In
// the modern era nothing waits: each request answers with an input_required result that asks what
// is still missing, and the client retries with the answers in inputResponses. A sealed dialogue
// carries the answers of earlier rounds, and the round it is at, in a requestState
// (request_state.hpp); an unsealed one has a single round, asked again whole until one retry
// answers all of it.
//
// An answer of the wrong shape is refused, never taken: a JSON-RPC error in the modern era, a tool
// result with isError in the legacy one (the request that carried the bad answer is the server's).
//
// Plain functions, any task.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/valid.hpp"
#include "json/value.hpp"
#include "server/intake.hpp"
#include "server/request_state.hpp"
#include "server/rpc_error.hpp"

namespace mcpdemo {

enum class Asks : unsigned char {
  ElicitForm,  // elicitation/create, form mode: the answer's content must fit requestedSchema
  ElicitUrl,   // elicitation/create, URL mode: the answer carries an action alone
  Sample,      // sampling/createMessage
  ListRoots,   // roots/list
};

// The method that asks, and the capability a modern client must have declared for it.
std::string_view methodOf(Asks asks);
Capabilities capabilityOf(Asks asks);

struct Question {
  // The question's key in inputRequests and inputResponses, and in the answers gathered.
  std::string_view key;
  Asks asks;
  // The request's params, as JSON text, made from the call's arguments (an object).
  std::string (*params)(json::Valid args);
};

// The question that a request to the client puts, by its method and the "mode" of its params: an
// elicitation/create whose mode is "url" is ElicitUrl, any other ElicitForm; nothing for a method
// that asks nothing.
std::optional<Asks> asksOf(std::string_view method, std::string_view mode);

// What is wrong with `answer` as the result of a request that asks `asks`, by the shape of that
// result alone (ElicitResult, CreateMessageResult, ListRootsResult): a form's content is not held to
// its form here. Nothing when it has the shape.
std::optional<std::string> misshapen(Asks asks, json::Valid answer);

// A checked answer, reduced to what the server keeps of it (so a requestState stays small):
//   ElicitForm, ElicitUrl  {"action": ..., "content": {...}}, content for accept alone
//   Sample                 {"model": ..., "text": the text items' texts, joined}
//   ListRoots              {"uris": [...]}
// or what is wrong with it. `params` is the request's (for the form's schema).
std::expected<json::Value, std::string> checkAnswer(Asks asks, json::Valid params, json::Valid answer);

struct Dialogue {
  std::span<const std::span<const Question>> rounds;
  // Its input_required results carry a requestState, and its retries must bring it back.
  bool sealed;
  // The result, from the answers gathered (an object by question key) and the call's arguments.
  json::Value (*finish)(const json::Value& answers, json::Valid args);
};

// A modern request of a dialogue: its arguments, what its retry carries, the capabilities it
// declared (a question the client cannot be asked is left out), and what its state is for.
struct Retry {
  json::Valid args;
  std::optional<json::Valid> inputResponses;  // an object of objects (checked on intake)
  std::optional<json::Valid> requestState;    // of any kind
  Capabilities capabilities;
  StatePurpose purpose;
};

// Modern: the input_required result that asks what is still missing, or the dialogue's result; or
// the error that answers a retry whose state or answers fail their checks.
std::expected<json::Value, RpcError> askByResult(const Dialogue& dialogue, const Retry& retry, SystemTime now);

}  // namespace mcpdemo
