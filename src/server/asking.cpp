// Asking the client: the checks of the answers, and input_required results.
#include "server/asking.hpp"

#include <utility>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "server/text.hpp"

namespace mcpdemo {

using json::Valid;
using json::Value;
using Kind = Value::Kind;

// Both kinds of elicitation share one method name, so the name alone does not lead back to the
// kind: asksOf needs the mode as well. A value outside the enum falls past the switch and yields
// an empty view.
std::string_view methodOf(Asks asks) {
  switch (asks) {
    case Asks::ElicitForm:
    case Asks::ElicitUrl: return "elicitation/create";
    case Asks::Sample: return "sampling/createMessage";
    case Asks::ListRoots: return "roots/list";
  }
  return {};
}

// Sets the single flag that a question of this kind needs, leaving the others at their defaults,
// so that askable() can hold it against what the client declared. The two elicitation kinds have a
// flag each: a client may take forms but not URLs.
Capabilities capabilityOf(Asks asks) {
  switch (asks) {
    case Asks::ElicitForm: return {.elicitationForm = true};
    case Asks::ElicitUrl: return {.elicitationUrl = true};
    case Asks::Sample: return {.sampling = true};
    case Asks::ListRoots: return {.roots = true};
  }
  return {};
}

namespace {

using Checked = std::expected<Value, std::string>;

// Folds "absent" and "not a string" into one nullopt. Callers lean on this: comparing nullopt with
// a literal is unequal, so a missing action or role fails the same test as a wrong one.
std::optional<std::string> stringOf(std::optional<Valid> v) {
  if (!v || json::kindOf(*v) != Kind::String) return std::nullopt;
  return json::decodeString(v->text());
}

// Judges by spelling, not by value: 5 and -12 pass, while 5.0 and 1e3 do not. The caller has
// checked that the value is a number, since the text of another kind would tell nothing here.
bool isInteger(Valid number) {
  return number.text().find_first_of(".eE") == std::string_view::npos;
}

// Whether `value` is one of the choices a schema lists: its "enum" strings, or the "const" of each
// member of its `titled` array ("oneOf" or "anyOf"). A schema that lists none takes any string.
bool isChoice(Valid schema, const std::string& value, std::string_view titled) {
  // Records that a list was present, even one that turns out empty or not an array. Such a list
  // matches nothing, so the string is refused rather than taken as free text.
  bool listed = false;
  if (std::optional<Valid> choices = json::find(schema, "enum")) {
    listed = true;
    for (Valid choice : json::elements(*choices).value_or(std::vector<Valid>{}))
      if (stringOf(choice) == value) return true;
  }
  // A schema may carry both lists, and a match in either is enough: with enum ["a"] and a titled
  // const "b", both "a" and "b" pass.
  if (std::optional<Valid> choices = json::find(schema, titled)) {
    listed = true;
    for (Valid choice : json::elements(*choices).value_or(std::vector<Valid>{}))
      if (stringOf(json::find(choice, "const")) == value) return true;
  }
  return !listed;
}

// What is wrong with a form field's value, by its property schema; nothing when it fits.
std::optional<std::string> misfit(Valid property, Valid value) {
  // A property with no type, or with one not named below, matches no branch and so accepts any
  // value. A type added to the forms needs its own branch here to be checked at all.
  std::string type = stringOf(json::find(property, "type")).value_or("");
  Kind kind = json::kindOf(value);
  if (type == "string") {
    if (kind != Kind::String) return "must be a string";
    if (!isChoice(property, json::decodeString(value.text()), "oneOf")) return "is not one of the choices";
  } else if (type == "integer") {
    if (kind != Kind::Number || !isInteger(value)) return "must be an integer";
  } else if (type == "number") {
    if (kind != Kind::Number) return "must be a number";
  } else if (type == "boolean") {
    if (kind != Kind::True && kind != Kind::False) return "must be true or false";
  } else if (type == "array") {
    std::optional<std::vector<Valid>> items = json::elements(value);
    if (!items) return "must be an array of strings";
    // Without an item schema an empty object stands in, which lists no choices, so isChoice()
    // takes any string. An empty array passes as well, because the loop has nothing to refuse.
    Valid itemSchema = json::find(property, "items").value_or(Valid::emptyObject());
    for (Valid item : *items) {
      if (json::kindOf(item) != Kind::String) return "must be an array of strings";
      if (!isChoice(itemSchema, json::decodeString(item.text()), "anyOf")) return "holds a value that is not one of the choices";
    }
  }
  return std::nullopt;
}

// The content of an accepted form, checked against the form's schema: every required field there,
// each field of the schema and of its type.
Checked checkForm(Valid schema, std::optional<Valid> content) {
  if (!content || json::kindOf(*content) != Kind::Object) return std::unexpected("an accepted form must carry its content, an object");
  // A schema without properties is treated as having none, so any member of the content is then
  // refused as unknown, and an empty object alone passes.
  Valid properties = json::findObject(schema, "properties").value_or(Valid::emptyObject());
  std::optional<Valid> required = json::find(schema, "required");
  // A "required" that is missing or no array demands nothing, and entries in it that are not
  // strings are skipped.
  for (Valid name : (required ? json::elements(*required) : std::nullopt).value_or(std::vector<Valid>{})) {
    std::optional<std::string> field = stringOf(name);
    if (field && !json::find(*content, *field)) return std::unexpected(fill("content lacks the required field %s", {*field}));
  }
  json::MemberReader members(*content);
  while (members.next()) {
    std::string scratch;
    std::string field(members.name(scratch));
    std::optional<Valid> property = json::findObject(properties, field);
    if (!property) return std::unexpected(fill("content.%s is not a field of the form", {field}));
    if (auto why = misfit(*property, members.value())) return std::unexpected(fill("content.%s %v", {field, *why}));
  }
  return json::parse(*content);
}

// Serves both elicitation kinds; `form` decides whether accepting brings content. The result holds
// the action, plus the content for an accepted form and nothing else, so other members of the
// client's answer do not reach the dialogue.
Checked checkElicitation(bool form, Valid params, Valid answer) {
  std::optional<std::string> action = stringOf(json::find(answer, "action"));
  if (action != "accept" && action != "decline" && action != "cancel")
    return std::unexpected("action must be \"accept\", \"decline\" or \"cancel\"");
  std::optional<Valid> content = json::find(answer, "content");
  // A null content counts as absent. A decline with "content": null therefore passes, while an
  // accepted form with it fails in checkForm().
  if (content && json::kindOf(*content) == Kind::Null) content.reset();
  Value checked = Value::object().set("action", Value::string(*action));
  if (*action != "accept" || !form) {
    if (content) return std::unexpected(fill("an answer that does not accept a form carries no content (action %s)", {*action}));
    return checked;
  }
  Checked fields = checkForm(json::findObject(params, "requestedSchema").value_or(Valid::emptyObject()), content);
  if (!fields) return fields;
  return std::move(checked).set("content", std::move(*fields));
}

// Reduces a sampled message to its model and one string of text. The role and stopReason are
// checked but not passed on. A null stopReason is refused, unlike a null content in an
// elicitation, because its kind is not String.
Checked checkSample(Valid answer) {
  std::optional<std::string> role = stringOf(json::find(answer, "role"));
  if (role != "assistant" && role != "user") return std::unexpected("role must be \"assistant\" or \"user\"");
  std::optional<std::string> model = stringOf(json::find(answer, "model"));
  if (!model) return std::unexpected("model must be a string");
  std::optional<Valid> stop = json::find(answer, "stopReason");
  if (stop && json::kindOf(*stop) != Kind::String) return std::unexpected("stopReason must be a string");
  std::optional<Valid> content = json::find(answer, "content");
  if (!content) return std::unexpected("content is missing");
  std::vector<Valid> items;
  // A single item and an array of items are brought to one list, so the loop below handles both.
  // An empty array is refused.
  if (json::kindOf(*content) == Kind::Object) items.push_back(*content);
  else if (auto all = json::elements(*content); all && !all->empty()) items = std::move(*all);
  else return std::unexpected("content must be a content item or a non-empty array of them");
  std::string text;
  for (Valid item : items) {
    std::optional<std::string> type = stringOf(json::find(item, "type"));
    if (!type) return std::unexpected("each content item must be an object with a string type");
    // Items of other types are skipped, and text parts are joined with nothing between them:
    // "Hel", an image and "lo" give "Hello". With no text item at all the text is empty, which is
    // still a valid answer.
    if (*type != "text") continue;
    std::optional<std::string> part = stringOf(json::find(item, "text"));
    if (!part) return std::unexpected("a text content item must carry its text, a string");
    text += *part;
  }
  return Value::object().set("model", Value::string(*model)).set("text", Value::string(std::move(text)));
}

// Keeps the uris in the client's order and drops names and _meta once their kinds are checked. One
// bad root refuses the whole answer; an empty array is accepted and gives an empty list.
Checked checkRoots(Valid answer) {
  std::optional<std::vector<Valid>> roots = json::elements(json::find(answer, "roots").value_or(Valid::null()));
  if (!roots) return std::unexpected("roots must be an array");
  Value uris = Value::array();
  for (Valid root : *roots) {
    std::optional<std::string> uri = stringOf(json::find(root, "uri"));
    if (json::kindOf(root) != Kind::Object || !uri) return std::unexpected("each root must be an object with a string uri");
    std::optional<Valid> name = json::find(root, "name"), meta = json::find(root, "_meta");
    if ((name && json::kindOf(*name) != Kind::String) || (meta && json::kindOf(*meta) != Kind::Object))
      return std::unexpected("a root's name must be a string and its _meta an object");
    uris.push(Value::string(std::move(*uri)));
  }
  return Value::object().set("uris", std::move(uris));
}

// A question's request, for inputRequests: {"method": ..., "params": ...}, its params parsed so
// that their members are sorted like those of everything else the server writes.
Value requestOf(const Question& q, Valid args) {
  // The question's params must come out as valid JSON: the result of validate() is dereferenced
  // without a test.
  return Value::object()
      .set("method", Value::string(std::string(methodOf(q.asks))))
      .set("params", json::parse(*json::validate(q.params(args))));
}

// The questions of a round that the client can be asked.
std::vector<const Question*> askable(std::span<const Question> round, const Capabilities& declared) {
  // The pointers refer into the round itself, so the dialogue must outlive them. Questions the
  // client cannot be asked are left out silently, and a round made up of those alone counts as
  // answered.
  std::vector<const Question*> out;
  for (const Question& q : round)
    if (!declared.lacking(capabilityOf(q.asks))) out.push_back(&q);
  return out;
}

}  // namespace

// The inverse of methodOf(). For elicitation any mode but "url", an empty one included, means a
// form; an unknown method gives nullopt.
std::optional<Asks> asksOf(std::string_view method, std::string_view mode) {
  if (method == "roots/list") return Asks::ListRoots;
  if (method == "sampling/createMessage") return Asks::Sample;
  if (method != "elicitation/create") return std::nullopt;
  return mode == "url" ? Asks::ElicitUrl : Asks::ElicitForm;
}

// Checks an answer without the params of its question. Samples and roots get their full check,
// with the checked value discarded; an elicitation gets its general shape tested, since the form's
// schema is not at hand. checkAnswer() is the stricter test, made when the params are known.
std::optional<std::string> misshapen(Asks asks, Valid answer) {
  if (json::kindOf(answer) != Kind::Object) return "the answer must be an object";
  Checked checked;
  switch (asks) {
    case Asks::Sample: checked = checkSample(answer); break;
    case Asks::ListRoots: checked = checkRoots(answer); break;
    case Asks::ElicitForm:
    case Asks::ElicitUrl: {
      std::optional<std::string> action = stringOf(json::find(answer, "action"));
      if (action != "accept" && action != "decline" && action != "cancel")
        return "action must be \"accept\", \"decline\" or \"cancel\"";
      std::optional<Valid> content = json::find(answer, "content");
      if (!content || json::kindOf(*content) == Kind::Null) return std::nullopt;
      if (json::kindOf(*content) != Kind::Object) return "content must be an object";
      for (json::MemberReader members(*content); members.next();) {
        Valid value = members.value();
        Kind kind = json::kindOf(value);
        // Starts true for an array and is cleared by the first item that is not a string, so an
        // empty array passes. The kind test also guards value(), which would throw if elements()
        // had nothing to give.
        bool strings = kind == Kind::Array;
        for (Valid item : strings ? json::elements(value).value() : std::vector<Valid>{})
          strings = strings && json::kindOf(item) == Kind::String;
        bool primitive = kind == Kind::String || kind == Kind::Number || kind == Kind::True || kind == Kind::False;
        if (!primitive && !strings) return "each value of content must be a string, a number, a boolean or an array of strings";
      }
      return std::nullopt;
    }
  }
  if (!checked) return std::move(checked.error());
  return std::nullopt;
}

// Returns the reduced value that dialogues work with, not the client's raw answer. `params`
// matters for a form alone, whose schema it carries; the other checks do not depend on it.
std::expected<Value, std::string> checkAnswer(Asks asks, Valid params, Valid answer) {
  if (json::kindOf(answer) != Kind::Object) return std::unexpected("the answer must be an object");
  switch (asks) {
    case Asks::ElicitForm: return checkElicitation(true, params, answer);
    case Asks::ElicitUrl: return checkElicitation(false, params, answer);
    case Asks::Sample: return checkSample(answer);
    case Asks::ListRoots: return checkRoots(answer);
  }
  return std::unexpected("unknown question");
}

// Replays the dialogue from the round the retry belongs to: takes what answers it can, then either
// returns an input_required result for the first round still lacking some, or finishes. Nothing is
// kept here between calls; progress travels in the sealed state.
std::expected<Value, RpcError> askByResult(const Dialogue& dialogue, const Retry& retry, SystemTime now) {
  std::size_t round = 0;
  Value answers = Value::object();
  if (retry.requestState) {
    // Only a state this server sealed for this very request, in a round the dialogue has, counts.
    if (json::kindOf(*retry.requestState) != Kind::String) return std::unexpected(errors::badRequestState());
    auto opened = openState(stateKey(), retry.purpose, json::decodeString(retry.requestState->text()), now);
    if (!opened) return std::unexpected(std::move(opened.error()));
    // The round is range-checked before it is used as an index: with three rounds, 0 to 2 pass. A
    // dialogue that is not sealed hands out no state, so one sent to it is refused.
    if (!dialogue.sealed || opened->round < 0 || static_cast<std::size_t>(opened->round) >= dialogue.rounds.size())
      return std::unexpected(errors::badRequestState());
    round = static_cast<std::size_t>(opened->round);
    answers = std::move(opened->data);
  }
  // A sealed dialogue takes answers only beside the state that asked for them: without one, the
  // request is a first one, whatever answers it carries; with one, answers to its round alone.
  std::optional<Valid> responses = dialogue.sealed && !retry.requestState ? std::nullopt : retry.inputResponses;
  for (; round < dialogue.rounds.size(); ++round) {
    std::vector<const Question*> questions = askable(dialogue.rounds[round], retry.capabilities);
    std::vector<const Question*> missing;
    for (const Question* q : questions) {
      // Answers restored from the state were checked before they were sealed and are not checked
      // again. All rounds share this one object, so keys must be unique across the dialogue: a
      // repeated key would count as answered already.
      if (answers.find(q->key)) continue;
      std::optional<Valid> answer = responses ? json::find(*responses, q->key) : std::nullopt;
      if (!answer) {
        missing.push_back(q);
        continue;
      }
      // The params are built anew from this request's arguments, so an answer is checked against
      // the same form that was shown as long as the arguments are unchanged.
      std::string params = q->params(retry.args);
      Checked checked = checkAnswer(q->asks, *json::validate(params), *answer);
      // One bad answer ends the request with an error, and good answers taken before it in this
      // call are lost with it; the client can retry with the state it already holds.
      if (!checked) return std::unexpected(errors::badAnswer(q->key, checked.error()));
      answers.set(std::string(q->key), std::move(*checked));
    }
    // A later round's questions have not been asked yet: answers to them count on its retry only.
    if (missing.empty()) {
      responses.reset();
      continue;
    }
    // An unsealed round forgets what it was told: it asks again whole until one retry answers all.
    if (!dialogue.sealed) missing = questions;
    Value requests = Value::object();
    for (const Question* q : missing) requests.set(std::string(q->key), requestOf(*q, retry.args));
    Value result = Value::object().set("inputRequests", std::move(requests)).set("resultType", Value::string("input_required"));
    if (dialogue.sealed) {
      // The state seals the current round with the answers so far. If round 0 asks a and b and the
      // retry answers a alone, the new state holds round 0 and a, and the result asks for b; the
      // next retry skips a and needs b.
      std::optional<std::string> state =
          sealState(stateKey(), retry.purpose, static_cast<std::int64_t>(round), answers, now);
      if (!state) return std::unexpected(errors::stateTooLong(kMaxStateBytes));
      result.set("requestState", Value::string(std::move(*state)));
    }
    return result;
  }
  // Reached when no round lacks an answer, at once if there are no rounds. Questions the client
  // could not be asked have no entry in `answers`, so finish must cope with absent keys.
  return dialogue.finish(answers, retry.args);
}

}  // namespace mcpdemo
