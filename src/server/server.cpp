// The Server: handle() acts on each message; reply, notify and askClient are the only ways out.
#include "server/server.hpp"

#include <utility>

#include "json/writer.hpp"

namespace mcpdemo {

Server::Server(Sink sink, const Handlers& handlers, Scheduler& scheduler, ServerOptions options)
    : out_(std::move(sink)), handlers_(handlers), scheduler_(scheduler), options_(options) {}

void Server::send(const json::Value& msg, std::string_view during, bool awaitsAnswer) {
  out_(Outgoing{json::write(msg), during, false, awaitsAnswer});
}

void Server::reply(json::Valid id, Answer answer, Era era) {
  out_(Outgoing{responseLine(id, std::move(answer), era), id.text(), true});
}

void Server::notify(std::string_view method, json::Value params, std::string_view during) {
  send(methodMessage(method, std::move(params)), during);
}

Outcome Server::handle(const Inbound& in) {
  using enum Inbound::Kind;
  switch (in.kind) {
    case Blank: return {Outcome::Kind::Skipped, {}, false};
    case Invalid:
      reply(json::Valid::null(), std::unexpected(in.isJson ? errors::notAnObject() : errors::parseError()));
      return {Outcome::Kind::Invalid, {}, false};
    case Notification:
      if (*in.msg.method == "notifications/cancelled") cancelCall(in.msg.params);
      return {Outcome::Kind::Notification, {}, false};
    case Response:
      asked_.route(in.msg, in.text);
      return {Outcome::Kind::Response, {}, false};
    case Request: return handleRequest(in);
  }
  return {Outcome::Kind::Skipped, {}, false};
}

Outcome Server::handleRequest(const Inbound& in) {
  json::Valid id = *in.msg.id;
  auto fail = [&](RpcError error) -> Outcome {
    reply(id, std::unexpected(std::move(error)));
    return {Outcome::Kind::Answered, id.text(), true};
  };
  std::optional<json::Valid> params = decodeObject(in.msg.params);
  if (!params) return fail(errors::paramsNotObject());
  if (!in.context) return fail(in.context.error());
  Context context = *in.context;
  if (in.role == Inbound::Role::Listens) {
    listen(id);
    return {Outcome::Kind::Held, id.text(), false};
  }
  if (in.role == Inbound::Role::StartsCall) {
    context.atOnce = in.era == Era::Modern && in.text.size() <= options_.modernCallsAtOnce;
    CallStart start = handlers_.startToolCall(*this, in, *params, context);
    if (start == CallStart::Running) return {Outcome::Kind::Started, id.text(), false};
    return {Outcome::Kind::Answered, id.text(), start == CallStart::Refused};
  }
  Answer answer = handlers_.dispatch(*in.msg.method, *params, context);
  bool failed = !answer;
  reply(id, std::move(answer), context.era);
  return {Outcome::Kind::Answered, id.text(), failed};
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
                                                   std::string_view during) {
  ClientRequests::Open request = asked_.open(scheduler_);
  json::Value message = methodMessage(method, std::move(params));
  message.set("id", json::Value::integer(request.id));
  send(message, during, true);
  std::optional<std::string> answer =
      co_await request.waiter->wait(Scheduler::Clock::now() + options_.answerTimeout);
  if (!answer) asked_.forget(request.key);
  co_return answer;
}

}  // namespace mcpdemo
