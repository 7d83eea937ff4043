// The asking tools: their questions, what each makes of the answers, and how a call asks them in
// either era.
#include "tools/asking.hpp"

#include <atomic>
#include <chrono>
#include <utility>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "server/asking.hpp"
#include "server/text.hpp"
#include "tools/args.hpp"
#include "tools/numbers.hpp"

namespace mcpdemo::tools {

using json::Valid;
using json::Value;

namespace {

// ---- Asking, in either era ----

// The id a legacy URL elicitation carries, unique in the process; the modern request has none (the
// retry itself tells which request it answers).
std::string nextElicitationId() {
  // Counting up before reading makes the first id "mcp-demo-1"; the increment is atomic, so calls
  // running at the same time still get different numbers.
  static std::atomic<std::uint64_t> next = 0;
  std::string id = "mcp-demo-";
  id += std::to_string(++next);
  return id;
}

// Legacy: asks each question in turn with a request to the client and waits for its answer.
Task<ToolResult> askInTurn(const ToolCall& call, const Dialogue& dialogue) {
  // Collects the checked answers under their questions' keys. Round limits mean nothing more here
  // than order: for kTwoSteps, step1 is sent and answered before step2 is sent.
  Value answers = Value::object();
  for (std::span<const Question> round : dialogue.rounds) {
    for (const Question& q : round) {
      std::string method(methodOf(q.asks));
      // Kept as text beside the parsed copy: `sent` is moved into the request, and the answer is
      // later checked against these same parameters.
      std::string params = q.params(call.args());
      // Parsed, so that its members are sorted like those of everything else the server writes.
      Value sent = json::parse(*json::validate(params));
      // Set on the copy that goes out only, so the parameters used to check the answer carry no
      // elicitationId.
      if (q.asks == Asks::ElicitUrl) sent.set("elicitationId", Value::string(nextElicitationId()));
      // The coroutine is suspended here until the answer comes; an empty result is reported as a
      // timeout.
      std::optional<std::string> line = co_await call.server.askClient(method, std::move(sent), call.id().text());
      if (!line) {
        // A floating-point count keeps parts of a second: a timeout of 1500 ms becomes 1.5, where
        // whole seconds would give 1.
        double seconds = std::chrono::duration<double>(call.server.answerTimeout()).count();
        co_return textResult(fill("the client did not answer %s within %d s", {method, formatNumber(seconds)}), true);
      }
      // The answer is a line that intake validated.
      Valid response = *json::validate(*line);
      // As with a timeout or a malformed answer, an error ends the whole call: later questions are
      // not asked, the answers gathered so far are dropped and `finish` does not run.
      if (std::optional<Valid> error = json::find(response, "error"))
        co_return textResult(fill("the client answered %s with an error: %v", {method, json::compact(*error)}), true);
      // A response with neither an error nor a result is checked as null, so checkAnswer judges
      // that case too.
      std::expected<Value, std::string> checked =
          checkAnswer(q.asks, *json::validate(params), json::find(response, "result").value_or(Valid::null()));
      if (!checked) co_return textResult(fill("the client's answer to %s is malformed: %v", {method, checked.error()}), true);
      // The finishing functions look answers up by this key, mostly through answerTo, which
      // dereferences the lookup without a test. A key changed in a question table must change in
      // its finishing function as well.
      answers.set(std::string(q.key), std::move(*checked));
    }
  }
  // Reached only when every question of every round has a checked answer, so on this path `finish`
  // finds all its keys.
  co_return dialogue.finish(answers, call.args());
}

// Asks a dialogue's questions the way the call's era does.
ToolRun converse(const ToolCall& call, const Dialogue& dialogue) {
  // The coroutine holds both arguments by reference across its waits. The dialogues are static
  // objects, but the caller must keep `call` alive until the task has finished.
  if (call.context.era == Era::Legacy) return askInTurn(call, dialogue);
  // The modern path never waits for the client. It gathers what this one request brought, namely
  // arguments, answers, state and capabilities, and a further round arrives as a new call.
  Retry retry{call.args(), call.inputResponses(), call.requestState(), call.context.capabilities,
              {"tools/call", call.tool.name, call.args()}};
  std::expected<Value, RpcError> step = askByResult(dialogue, retry, std::chrono::system_clock::now());
  // A failure here becomes a protocol error, unlike the failures in askInTurn, which are tool
  // results with an explaining text.
  if (!step) return std::move(step.error());
  return ToolResult(std::move(*step));
}

// ---- What the tools make of the answers ----

const Value& answerTo(const Value& answers, std::string_view key) { return *answers.find(key); }

// Strings come out without quotes, other values as JSON: "Ada" gives Ada, 30 gives 30 and true
// gives true.
std::string textOf(const Value& v) { return v.isString() ? v.text() : json::write(v); }

// An elicitation's answer in words: the action, and the content of an accepted form.
std::string elicited(const Value& answer) {
  // The action must be present, as answerTo does not test for it; the content is optional. An
  // accepted form gives action=accept, content={"name":"Ada"}, a declined one just action=decline.
  std::string out = "action=" + answerTo(answer, "action").text();
  if (const Value* content = answer.find("content")) out += ", content=" + json::write(*content);
  return out;
}

// The value of one field of an accepted form; when the form was declined or cancelled, the answer
// in words, in parentheses.
std::string field(const Value& answers, std::string_view key, std::string_view name) {
  // A missing content and a content without the field both leave `value` null and take the same
  // fallback. After a decline, greeting therefore says "Hello, (action=decline)!".
  const Value* content = answerTo(answers, key).find("content");
  const Value* value = content ? content->find(name) : nullptr;
  return value ? textOf(*value) : fill("(%s)", {elicited(answerTo(answers, key))});
}

std::string rootsText(const Value& answer) {
  std::string out;
  for (const json::Member& uri : answerTo(answer, "uris").members()) {
    if (!out.empty()) out += ", ";
    out += uri.value.text();
  }
  return out.empty() ? "none" : out;
}

std::string sampled(const Value& answer) { return answerTo(answer, "text").text(); }

// The second parameter, the call's arguments, stays unnamed because it is not used; it is there so
// that all the finishing functions fit the same place in Dialogue.
Value greeting(const Value& answers, Valid) {
  return textResult(fill("Hello, %s!", {field(answers, "user_name", "name")}), false);
}

// The model's answer to a dialogue's one question.
Value llmResponse(const Value& answers, Valid) {
  // Takes the first answer whatever its key, which lets the dialogues keyed "capital_question" and
  // "prompt" share this function. There must be at least one answer.
  return textResult("LLM response: " + sampled(answers.members().front().value), false);
}

Value clientRoots(const Value& answers, Valid) {
  return textResult("Client roots: " + rootsText(answerTo(answers, "client_roots")), false);
}

Value stateChecked(const Value& answers, Valid) {
  return textResult("state-ok: the requestState verified; confirm " + elicited(answerTo(answers, "confirm")), false);
}

Value everyInput(const Value& answers, Valid) {
  // Needs all three answers, since a missing key would be dereferenced; declaredInputs is the
  // variant that copes with absent ones.
  return textResult(fill("name: %s; greeting: %s; roots: %s",
                         {field(answers, "user_name", "name"), sampled(answerTo(answers, "greeting")), rootsText(answerTo(answers, "client_roots"))}),
                    false);
}

Value twoRounds(const Value& answers, Valid) {
  // Each field falls back on its own: a name given and a colour declined reads "Hello, Ada! Your
  // favorite color is (action=decline).".
  return textResult(
      fill("Hello, %s! Your favorite color is %s.", {field(answers, "step1", "name"), field(answers, "step2", "color")}),
      false);
}

// Whatever of the three questions the client could be asked.
Value declaredInputs(const Value& answers, Valid) {
  std::string out;
  auto add = [&out](const std::string& part) {
    if (!out.empty()) out += "; ";
    out += part;
  };
  // Each key is tested first, because a question that was not asked leaves no answer. With a name
  // and an empty list of roots, the text has an elicitation part, "; " and "roots: none".
  if (const Value* a = answers.find("user_name")) add("elicitation: " + elicited(*a));
  if (const Value* a = answers.find("greeting")) add("sampling: " + sampled(*a));
  if (answers.find("client_roots")) add("roots: " + rootsText(answerTo(answers, "client_roots")));
  // Every part starts with a label, so an empty text can only mean that there was no answer at
  // all.
  if (out.empty()) out = "the client declared none of elicitation, sampling and roots: nothing to ask";
  return textResult(out, false);
}

Value userResponse(const Value& answers, Valid) {
  return textResult("User response: " + elicited(answerTo(answers, "user_info")), false);
}

Value elicitationCompleted(const Value& answers, Valid) {
  // Serves both the defaults and the enums dialogue, whose questions share the key "form".
  return textResult("Elicitation completed: " + elicited(answerTo(answers, "form")), false);
}

Value urlVisited(const Value& answers, Valid) {
  return textResult("URL elicitation: " + elicited(answerTo(answers, "approval")), false);
}

// ---- The questions ----

std::string text(std::string_view json) { return std::string(json); }

std::string askName(Valid) {
  // Like every question function, this must return valid JSON: askInTurn dereferences the outcome
  // of validate without testing it.
  return text(R"j({"message":"What is your name?","requestedSchema":{"type":"object","properties":{"name":{"type":"string"}},"required":["name"]}})j");
}
std::string askCapital(Valid) {
  return text(R"j({"maxTokens":100,"messages":[{"content":{"text":"What is the capital of France?","type":"text"},"role":"user"}]})j");
}
std::string askGreeting(Valid) {
  return text(R"j({"maxTokens":50,"messages":[{"content":{"text":"Generate a greeting","type":"text"},"role":"user"}]})j");
}
// A roots request has nothing to say, but its parameters are still parsed, so they are an empty
// object and not an empty string.
std::string askRoots(Valid) { return "{}"; }
std::string askConfirm(Valid) {
  return text(R"j({"message":"Please confirm","requestedSchema":{"type":"object","properties":{"ok":{"type":"boolean"}},"required":["ok"]}})j");
}
std::string askStep1(Valid) {
  return text(R"j({"message":"Step 1: What is your name?","requestedSchema":{"type":"object","properties":{"name":{"type":"string"}},"required":["name"]}})j");
}
std::string askStep2(Valid) {
  return text(R"j({"message":"Step 2: What is your favorite color?","requestedSchema":{"type":"object","properties":{"color":{"type":"string"}},"required":["color"]}})j");
}
// The message and the prompt come from the arguments, checked before the call asks.
std::string askUserInfo(Valid args) {
  // The fixed schema is parsed so that it can be nested as a value. The message goes through
  // Value::string, so the writer escapes it: a quote in the argument cannot break the JSON.
  Value schema = json::parse(*json::validate(
      R"j({"type":"object","properties":{"username":{"type":"string","description":"User's response"},"email":{"type":"string","description":"User's email address"}},"required":["username","email"]})j"));
  return json::write(Value::object()
                         .set("message", Value::string(argString(args, "message").value_or("")))
                         .set("requestedSchema", std::move(schema)));
}
std::string askPrompt(Valid args) {
  // The empty fallback only satisfies the type: askWith has already refused a call whose prompt
  // argString cannot read.
  Value content = Value::object()
                      .set("text", Value::string(argString(args, "prompt").value_or("")))
                      .set("type", Value::string("text"));
  Value message = Value::object().set("content", std::move(content)).set("role", Value::string("user"));
  return json::write(Value::object()
                         .set("maxTokens", Value::integer(100))
                         .set("messages", Value::array().push(std::move(message))));
}
std::string askDefaults(Valid) {
  // The adjacent literals join into one JSON text. Each field's line ends with a comma except the
  // last, whose four braces close the field, the properties, the schema and the whole object.
  return text(R"j({"message":"Please review and update the form fields with defaults","requestedSchema":{"type":"object","properties":{)j"
              R"j("name":{"type":"string","description":"User name","default":"John Doe"},)j"
              R"j("age":{"type":"integer","description":"User age","default":30},)j"
              R"j("score":{"type":"number","description":"User score","default":95.5},)j"
              R"j("status":{"type":"string","description":"User status","enum":["active","inactive","pending"],"default":"active"},)j"
              R"j("verified":{"type":"boolean","description":"Verification status","default":true}}}})j");
}
std::string askEnums(Valid) {
  // In the titled forms, `const` is the value answered and `title` the label shown. In the legacy
  // form, enumNames pairs with enum by position, opt2 with "Option Two", so both lists must keep
  // the same length and order.
  return text(R"j({"message":"Please select options from the enum fields","requestedSchema":{"type":"object","properties":{)j"
              R"j("untitledSingle":{"type":"string","description":"Select one option","enum":["option1","option2","option3"]},)j"
              R"j("titledSingle":{"type":"string","description":"Select one option with titles","oneOf":[{"const":"value1","title":"First Option"},{"const":"value2","title":"Second Option"},{"const":"value3","title":"Third Option"}]},)j"
              R"j("legacyEnum":{"type":"string","description":"Select one option (legacy)","enum":["opt1","opt2","opt3"],"enumNames":["Option One","Option Two","Option Three"]},)j"
              R"j("untitledMulti":{"type":"array","description":"Select multiple options","items":{"type":"string","enum":["option1","option2","option3"]}},)j"
              R"j("titledMulti":{"type":"array","description":"Select multiple options with titles","items":{"anyOf":[{"const":"value1","title":"First Choice"},{"const":"value2","title":"Second Choice"},{"const":"value3","title":"Third Choice"}]}}}}})j");
}
std::string askApproval(Valid) {
  // URL mode has a url in place of a schema; for a legacy client, askInTurn adds the
  // elicitationId.
  return text(R"j({"message":"Open the page to approve the demo's access (a demonstration: nothing is granted)","mode":"url","url":"https://example.com/mcp-demo/approve"})j");
}

// Each array is one round; an entry gives the key its answer is stored under, the kind of request
// and the function that makes the parameters.
constexpr Question kName[] = {{"user_name", Asks::ElicitForm, askName}};
constexpr Question kCapital[] = {{"capital_question", Asks::Sample, askCapital}};
constexpr Question kRoots[] = {{"client_roots", Asks::ListRoots, askRoots}};
constexpr Question kConfirm[] = {{"confirm", Asks::ElicitForm, askConfirm}};
constexpr Question kEvery[] = {{"user_name", Asks::ElicitForm, askName},
                               {"greeting", Asks::Sample, askGreeting},
                               {"client_roots", Asks::ListRoots, askRoots}};
constexpr Question kStep1[] = {{"step1", Asks::ElicitForm, askStep1}};
constexpr Question kStep2[] = {{"step2", Asks::ElicitForm, askStep2}};
constexpr Question kUserInfo[] = {{"user_info", Asks::ElicitForm, askUserInfo}};
constexpr Question kPrompt[] = {{"prompt", Asks::Sample, askPrompt}};
constexpr Question kDefaults[] = {{"form", Asks::ElicitForm, askDefaults}};
constexpr Question kEnums[] = {{"form", Asks::ElicitForm, askEnums}};
constexpr Question kApproval[] = {{"approval", Asks::ElicitUrl, askApproval}};

// These wrap the rounds into lists of rounds. Spans own nothing, so the arrays they refer to must
// stay static.
constexpr std::span<const Question> kOneName[] = {kName};
constexpr std::span<const Question> kOneCapital[] = {kCapital};
constexpr std::span<const Question> kOneRoots[] = {kRoots};
constexpr std::span<const Question> kOneConfirm[] = {kConfirm};
constexpr std::span<const Question> kOneEvery[] = {kEvery};
constexpr std::span<const Question> kTwoSteps[] = {kStep1, kStep2};
constexpr std::span<const Question> kOneUserInfo[] = {kUserInfo};
constexpr std::span<const Question> kOnePrompt[] = {kPrompt};
constexpr std::span<const Question> kOneDefaults[] = {kDefaults};
constexpr std::span<const Question> kOneEnums[] = {kEnums};
constexpr std::span<const Question> kOneApproval[] = {kApproval};

constexpr Dialogue kElicitName{kOneName, false, greeting};
constexpr Dialogue kSampleCapital{kOneCapital, false, llmResponse};
constexpr Dialogue kListRoots{kOneRoots, false, clientRoots};
constexpr Dialogue kSealedConfirm{kOneConfirm, true, stateChecked};
constexpr Dialogue kEveryInput{kOneEvery, true, everyInput};
constexpr Dialogue kMultiRound{kTwoSteps, true, twoRounds};
// The same questions as kEveryInput, but finished by the function that accepts missing answers;
// its tool accordingly requires no capability.
constexpr Dialogue kDeclared{kOneEvery, false, declaredInputs};
constexpr Dialogue kUserInfoForm{kOneUserInfo, false, userResponse};
constexpr Dialogue kSamplePrompt{kOnePrompt, false, llmResponse};
constexpr Dialogue kDefaultsForm{kOneDefaults, false, elicitationCompleted};
constexpr Dialogue kEnumsForm{kOneEnums, false, elicitationCompleted};
constexpr Dialogue kApprovalUrl{kOneApproval, false, urlVisited};

// Turns a dialogue into a plain function that a row of the tool table can hold.
template <const Dialogue& dialogue>
ToolRun ask(const ToolCall& call) {
  return converse(call, dialogue);
}

// A dialogue whose question is made from a string argument, asked once the argument is there.
template <const Dialogue& dialogue, const std::string_view& argument>
ToolRun askWith(const ToolCall& call) {
  // Checks the argument before anything is asked, so a bad call gets argString's message and the
  // client is not troubled. The value is dropped here; the question function reads it again.
  if (auto value = argString(call.args(), argument); !value) return ToolResult(std::unexpected(value.error()));
  return converse(call, dialogue);
}

// Named static objects, because a string_view cannot be a template argument by value and askWith
// takes it by reference.
constexpr std::string_view kMessage = "message";
constexpr std::string_view kPromptArg = "prompt";

// Members not named keep their defaults, and the named ones must follow their order of
// declaration.
constexpr Capabilities kForm{.elicitationForm = true};
constexpr Capabilities kUrl{.elicitationUrl = true};
constexpr Capabilities kSampling{.sampling = true};
constexpr Capabilities kRootsNeeded{.roots = true};
constexpr Capabilities kAll{.roots = true, .elicitationForm = true, .sampling = true};

// The rows must stay in the order of kAskingToolsJson, with the same names. Several tools share a
// dialogue, so a change to kSealedConfirm, kSampleCapital or kElicitName affects two tools.
constexpr Tool kAsking[] = {
    {"test_elicitation", askWith<kUserInfoForm, kMessage>, kForm},
    {"test_elicitation_sep1034_defaults", ask<kDefaultsForm>, kForm},
    {"test_elicitation_sep1330_enums", ask<kEnumsForm>, kForm},
    {"test_elicitation_url", ask<kApprovalUrl>, kUrl},
    {"test_sampling", askWith<kSamplePrompt, kPromptArg>, kSampling},
    {"test_input_required_result_elicitation", ask<kElicitName>, kForm},
    {"test_input_required_result_sampling", ask<kSampleCapital>, kSampling},
    {"test_input_required_result_list_roots", ask<kListRoots>, kRootsNeeded},
    {"test_input_required_result_request_state", ask<kSealedConfirm>, kForm},
    {"test_input_required_result_tampered_state", ask<kSealedConfirm>, kForm},
    {"test_input_required_result_multiple_inputs", ask<kEveryInput>, kAll},
    {"test_input_required_result_multi_round", ask<kMultiRound>, kForm},
    {"test_input_required_result_capabilities", ask<kDeclared>, {}},
    {"test_missing_capability", ask<kSampleCapital>, kSampling},
    {"test_streaming_elicitation", ask<kElicitName>, kForm},
};

}  // namespace

std::span<const Tool> askingTools() { return kAsking; }

}  // namespace mcpdemo::tools
