// The Server: handle() acts on each message; reply, notify and askClient are the only ways out.
#include "server/server.hpp"

#include <utility>

#include "json/lazy.hpp"
#include "json/writer.hpp"

namespace mcpdemo {

Server::Server(Sink sink, const Handlers& handlers, Scheduler& scheduler, ServerOptions options)
    : out_(std::move(sink)), handlers_(handlers), scheduler_(scheduler), options_(options) {}

void Server::notify(std::string_view method, json::Value params, std::string_view during) {
  std::string line;
  json::Lazy pieces;
  json::write(line, methodMessage(method, std::move(params)), options_.lazyLines ? &pieces : nullptr);
  if (pieces.empty()) return send(Outgoing{line, during, false});
  pieces.text(std::move(line));
  send(Outgoing{{}, during, false, false, std::nullopt, std::make_shared<const json::Lazy>(std::move(pieces))});
}

namespace {

// How long a client may keep a list or a read: the catalogue and the texts never change while the
// process runs, and none of them depends on who asks.
constexpr std::int64_t kTtlMs = 3600000;

}  // namespace

Outcome Server::handle(const Inbound& in, Grant grant, AnswerNow now) {
  using enum Inbound::Kind;
  Outcome outcome;
  bool returned = now == AnswerNow::Returned;
  if (checkup_) checkup_->received(in);
  switch (in.kind) {
    case Blank: break;
    case Invalid: {
      outcome.kind = Outcome::Kind::Invalid;
      Responder(*this, json::Valid::null(), in.era, {}, outcome, returned)
          .reply(std::unexpected(in.isJson ? errors::notAnObject() : errors::parseError()));
      break;
    }
    case Notification:
      outcome.kind = Outcome::Kind::Notification;
      if (in.role == Role::Cancels) cancelCall(in.msg.params);
      break;
    case Response:
      outcome.kind = Outcome::Kind::Response;
      asked_.route(in.msg, in.text);
      break;
    case Request:
      outcome.kind = Outcome::Kind::Answered;
      outcome.id = in.msg.id->text();
      Responder responder(*this, *in.msg.id, in.era, std::move(grant), outcome, returned);
      handleRequest(in, responder, outcome);
      break;
  }
  return outcome;
}

void Server::handleRequest(const Inbound& in, Responder& responder, Outcome& outcome) {
  std::optional<json::Valid> params = decodeObject(in.msg.params);
  if (!params) {
    responder.reply(std::unexpected(errors::paramsNotObject()));
    return;
  }
  if (!in.context) {
    responder.reply(std::unexpected(in.context.error()));
    return;
  }
  Context context = *in.context;
  const Handlers::Answerer* answerer = nullptr;
  switch (in.role) {
    case Role::Listens:
      // What the client opts in to is required: a listen without it asks for nothing the server
      // could agree to.
      if (!json::findObject(*params, "notifications")) {
        responder.reply(std::unexpected(errors::badParam("notifications", "an object")));
        return;
      }
      // Task status notifications are the Tasks extension's: only a client that declares it may
      // ask for them. (None is agreed to: the acknowledgment lists no task.)
      if (json::find(*json::findObject(*params, "notifications"), "taskIds") && !context.tasks) {
        responder.reply(std::unexpected(errors::missingExtension(kTasksExtension)));
        return;
      }
      listen(responder.id());
      responder.withdraw();
      outcome.kind = Outcome::Kind::Held;
      return;
    case Role::StartsCall: {
      context.atOnce = in.era == Era::Modern && in.text.size() <= options_.modernCallsAtOnce;
      if (handlers_.startToolCall(*this, in, *params, context, responder) == CallStart::Running)
        outcome.kind = Outcome::Kind::Started;
      return;
    }
    default:
      // A method of another era, or none the server knows, has no handler here.
      if (in.method && serves(in.method->served, in.era))
        answerer = &handlers_.answerers[static_cast<std::size_t>(in.method->method)];
  }
  if (!answerer || !*answerer) {
    responder.reply(std::unexpected(errors::methodNotFound(*in.msg.method)));
    return;
  }
  Answer answer = (*answerer)(MethodRequest{*params, in.named, context});
  if (answer && in.method->cacheable && context.era == Era::Modern)
    answer->set("ttlMs", json::Value::integer(kTtlMs)).set("cacheScope", json::Value::string("public"));
  responder.reply(std::move(answer));
  return;
}

void Server::listen(json::Valid id) {
  // The catalogue never changes while the process runs, so of the notifications a client may ask
  // for (list changes, resource updates) none is ever sent: the acknowledgment agrees to none.
  json::Value meta = json::Value::object().set("io.modelcontextprotocol/subscriptionId", json::Value::raw(id));
  notify("notifications/subscriptions/acknowledged",
         json::Value::object().set("_meta", std::move(meta)).set("notifications", json::Value::object()), id.text());
}

void Server::cancelCall(std::optional<json::Valid> params) {
  std::optional<json::Valid> object = decodeObject(params);
  std::optional<json::Valid> requestID = object ? json::find(*object, "requestId") : std::nullopt;
  if (requestID) cancel(json::compact(*requestID));
}

Task<std::optional<std::string>> Server::askClient(std::string_view method, json::Value params,
                                                   std::string_view during, Cancellation* cancellation) {
  ClientRequests::Open request = asked_.open(scheduler_);
  json::Value message = methodMessage(method, std::move(params));
  message.set("id", json::Value::integer(request.id));
  std::string line = json::write(message);
  if (checkup_) checkup_->asked(request.key, method, line);
  send(Outgoing{line, during, false, true});
  std::optional<std::string> answer;
  // A cancel wakes the wait with an empty answer, which is no answer of the client's.
  if (!cancellation || cancellation->watch(request.waiter)) {
    answer = co_await request.waiter->wait(Scheduler::Clock::now() + options_.answerTimeout);
    if (cancellation) cancellation->unwatch();
  }
  bool cancelled = cancellation && cancellation->cancelled();
  if (cancelled) answer.reset();
  if (!answer) asked_.forget(request.key);
  // A wait that a cancel ended is no fault of the client's: its answer may still come.
  if (!answer && !cancelled && checkup_) checkup_->timedOut(request.key);
  co_return answer;
}

}  // namespace mcpdemo
