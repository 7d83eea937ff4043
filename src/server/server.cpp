// The Server: handle() acts on each message; reply, notify and askClient are the only ways out.
#include "server/server.hpp"

#include <utility>

#include "json/lazy.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace mcpdemo {

namespace {

// The subscribers of handlers that have none: a catalogue in which nothing changes. Never
// destroyed, since a Server may outlive the end of main.
Subscribers& unchanging() {
  static Subscribers* none = new Subscribers();
  return *none;
}

}  // namespace

Server::Server(Sink sink, const Handlers& handlers, Scheduler& scheduler, ServerOptions options)
    : out_(std::move(sink)),
      handlers_(handlers),
      scheduler_(scheduler),
      options_(options),
      subscribers_(handlers.subscribers ? *handlers.subscribers : unchanging()) {}

// No change reaches it once it is gone.
Server::~Server() { subscribers_.forget(*this); }

void Server::endCalls() {
  calls_.endAll();
  subscribers_.forget(*this);
}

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
// process runs (but for a resource that changes, whose read says so), and none of them depends on
// who asks.
constexpr std::int64_t kTtlMs = 3600000;

}  // namespace

Outcome Server::handle(const Inbound& in, Grant grant, AnswerNow now, Checks kept, Checkup* watching) {
  using enum Inbound::Kind;
  Outcome outcome;
  bool returned = now == AnswerNow::Returned;
  std::shared_ptr<Checkup> taken = watching ? nullptr : checkup_.lock();
  // A request is recorded with its answer when that comes at once; any other message before it is
  // acted on.
  Receipt receipt(watching ? watching : taken.get(), in, kept);
  if (in.kind != Request) receipt.flush();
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
      Responder responder(*this, *in.msg.id, in.era, std::move(grant), outcome, returned, &receipt);
      handleRequest(in, responder, outcome);
      break;
  }
  receipt.flush();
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
    case Role::Listens: {
      // What the client opts in to is required: a listen without it asks for nothing the server
      // could agree to.
      if (!json::findObject(*params, "notifications")) {
        responder.reply(std::unexpected(errors::badParam("notifications", "an object")));
        return;
      }
      // Task status notifications are the Tasks extension's: only a client that declares it may
      // ask for them.
      if (json::find(*json::findObject(*params, "notifications"), "taskIds") && !context.tasks) {
        responder.reply(std::unexpected(errors::missingExtension(kTasksExtension)));
        return;
      }
      // The acknowledgment agrees to what the catalogue can change of what the filter asks for;
      // then nothing more is written for the request until the client cancels it (nothing is
      // written then) or the server ends it, with its closing result.
      std::expected<void, RpcError> held =
          subscribers_.listen(*this, responder.id(), json::find(*params, "notifications"));
      if (!held) {
        responder.reply(std::unexpected(held.error()));
        return;
      }
      responder.withdraw();
      outcome.kind = Outcome::Kind::Held;
      return;
    }
    case Role::Subscribes:
    case Role::Unsubscribes:
      responder.reply(subscription(in, *params, context));
      return;
    case Role::StartsCall: {
      context.atOnce = in.era == Era::Modern && in.text.size() <= options_.modernCallsAtOnce;
      if (handlers_.startToolCall(*this, in, *params, context, responder) == CallStart::Running)
        outcome.kind = Outcome::Kind::Started;
      return;
    }
    case Role::OpensSession:
      // A legacy client hears of list changes from its handshake on.
      subscribers_.hearLists(*this);
      [[fallthrough]];
    default:
      // A method of another era, or none the server knows, has no handler here.
      if (in.method && handlers_.answers(*in.method, in.era))
        answerer = &handlers_.answerers[static_cast<std::size_t>(in.method->method)];
  }
  if (!answerer || !*answerer) {
    responder.reply(std::unexpected(errors::methodNotFound(*in.msg.method)));
    return;
  }
  Answer answer = (*answerer)(MethodRequest{*params, in.named, context});
  if (answer && in.method->cacheable && context.era == Era::Modern) {
    // A result that changes while the process runs says so with a ttlMs of its own.
    if (!answer->find("ttlMs")) answer->set("ttlMs", json::Value::integer(kTtlMs));
    answer->set("cacheScope", json::Value::string("public"));
  }
  responder.reply(std::move(answer));
  return;
}

Answer Server::subscription(const Inbound& in, json::Valid params, const Context& context) {
  // A catalogue in which nothing changes takes no subscriptions: the methods are unknown to it.
  if (!subscribers_.subscribable()) return std::unexpected(errors::methodNotFound(*in.msg.method));
  // Its uri as the read of it would see it (legacy rows name nothing that a header mirrors).
  MethodRequest request{params, json::find(params, "uri"), context};
  std::string uri = request.namedString().value_or("");
  if (in.role == Role::Unsubscribes) {
    subscribers_.unsubscribe(*this, uri);
    return json::Value::object();
  }
  // A resource that cannot be read cannot be subscribed to: the read's error answers.
  const Handlers::Answerer& read = handlers_.answerers[static_cast<std::size_t>(Method::ReadResource)];
  if (!read) return std::unexpected(errors::resourceNotFound(uri));
  if (Answer found = read(request); !found) return std::unexpected(found.error());
  if (auto subscribed = subscribers_.subscribe(*this, uri); !subscribed) return std::unexpected(subscribed.error());
  return json::Value::object();
}

void Server::cancelCall(std::optional<json::Valid> params) {
  std::optional<json::Valid> object = decodeObject(params);
  std::optional<json::Valid> requestID = object ? json::find(*object, "requestId") : std::nullopt;
  if (!requestID) return;
  std::string key = json::compact(*requestID);
  if (subscribers_.stopListening(*this, key)) return;
  cancel(key);
}

Task<std::optional<std::string>> Server::askClient(std::string_view method, json::Value params,
                                                   std::string_view during, Cancellation* cancellation) {
  ClientRequests::Open request = asked_.open(scheduler_);
  json::Value message = methodMessage(method, std::move(params));
  message.set("id", json::Value::integer(request.id));
  std::string line = json::write(message);
  if (std::shared_ptr<Checkup> checkup = checkup_.lock()) checkup->asked(request.key, method, line);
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
  if (std::shared_ptr<Checkup> checkup = checkup_.lock(); checkup && !answer && !cancelled)
    checkup->timedOut(request.key);
  co_return answer;
}

}  // namespace mcpdemo
