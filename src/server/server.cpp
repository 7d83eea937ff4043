// Message intake and replies: readMessage classifies each line, Handle acts on it and says what it
// did; send and reply are the only way out.
#include "server/server.hpp"

#include <array>

#include "json/writer.hpp"
#include "server/text.hpp"

namespace mcpdemo {

std::optional<message> decodeMessage(json::Valid text, const json::TopMembers* top) {
  static constexpr std::array<std::string_view, 3> kFields = {"id", "method", "params"};
  message m;
  auto assign = [&](std::size_t field, json::Valid raw) {
    switch (field) {
      case 0:
        m.ID = raw;
        return true;
      case 1:
        switch (json::kindOf(raw)) {
          case json::Value::Kind::Null:
            m.Method.reset();
            return true;
          case json::Value::Kind::String:
            m.Method = json::decodeString(raw.text());
            return true;
          default:
            return false;
        }
      default:
        m.Params = raw;
        return true;
    }
  };
  bool ok = top && top->whole() ? json::decodeRecord(json::MemberReader(*top), kFields, assign)
                                : json::decodeRecord(text, kFields, assign);
  if (!ok) return std::nullopt;
  return m;
}

std::optional<json::Valid> decodeObject(std::optional<json::Valid> params) {
  if (!params) return json::Valid::emptyObject();
  switch (json::kindOf(*params)) {
    case json::Value::Kind::Null: return json::Valid::emptyObject();
    case json::Value::Kind::Object: return params;
    default: return std::nullopt;
  }
}

Server::Server(Sink sink, const Handlers& handlers, Scheduler& scheduler, Options options)
    : out(std::move(sink)), handlers_(handlers), scheduler_(scheduler), options_(options) {}

std::unique_ptr<Server> NewServer(Server::Sink out, const Handlers& handlers, Scheduler& scheduler,
                                  Options options) {
  return std::unique_ptr<Server>(new Server(std::move(out), handlers, scheduler, options));
}

void Server::send(const json::Value& msg, std::string_view during, bool awaitsAnswer) {
  out(Outgoing{json::write(msg), during, false, awaitsAnswer});
}

std::string responseLine(json::Valid id, const Answer& answer) {
  // Every response passes here, so its envelope is written directly rather than built as a Value:
  // the members in sorted order, "error" or "result" around "id" and "jsonrpc".
  std::string line;
  line.reserve(128);
  if (answer) {
    line += R"({"id":)";
    json::writeRaw(line, id);
    line += R"(,"jsonrpc":"2.0","result":)";
    json::write(line, *answer);
  } else {
    line += R"({"error":{"code":)";
    line += std::to_string(answer.error().Code);
    line += R"(,"message":)";
    json::writeString(line, answer.error().Message);
    line += R"(},"id":)";
    json::writeRaw(line, id);
    line += R"(,"jsonrpc":"2.0")";
  }
  line += '}';
  return line;
}

void Server::reply(json::Valid id, Answer answer) {
  std::string line = responseLine(id, answer);
  out(Outgoing{line, id.text(), true});
}

namespace {

// The message {"jsonrpc":"2.0","method":method,"params":params}: a notification, or a request
// once it has an "id".
json::Value outgoing(std::string_view method, json::Value params) {
  return json::Value::object()
      .set("jsonrpc", json::Value::string("2.0"))
      .set("method", json::Value::string(std::string(method)))
      .set("params", std::move(params));
}

}  // namespace

void Server::notify(std::string_view method, json::Value params, std::string_view during) {
  send(outgoing(method, std::move(params)), during);
}

Inbound readMessage(std::string_view line) {
  using enum Inbound::Kind;
  std::string_view text = trim(line);
  if (text.empty()) return {Blank, false, text, {}};
  json::TopMembers top;
  std::optional<json::Valid> valid = json::validate(text, &top);
  if (!valid) return {Invalid, false, text, {}};
  std::optional<message> msg = decodeMessage(*valid, &top);
  if (!msg) return {Invalid, true, text, {}};
  Inbound::Kind kind = !msg->Method ? Response
                       : !msg->ID || json::kindOf(*msg->ID) == json::Value::Kind::Null ? Notification
                                                                                       : Request;
  return {kind, true, text, std::move(*msg)};
}

Outcome Server::Handle(const Inbound& in) {
  using enum Inbound::Kind;
  switch (in.kind) {
    case Blank: return {Outcome::Kind::Skipped, {}, false};
    case Invalid:
      reply(json::Valid::null(), std::unexpected(in.isJson ? errors::notAnObject() : errors::parseError()));
      return {Outcome::Kind::Invalid, {}, false};
    case Notification: return {Outcome::Kind::Notification, {}, false};
    case Response:
      routeResponse(in.msg, in.text);
      return {Outcome::Kind::Response, {}, false};
    case Request: break;
  }
  json::Valid id = *in.msg.ID;
  std::optional<json::Valid> params = decodeObject(in.msg.Params);
  if (!params) {
    reply(id, std::unexpected(errors::paramsNotObject()));
    return {Outcome::Kind::Answered, id.text(), true};
  }
  if (*in.msg.Method == "tools/call") {
    bool started = handlers_.startToolCall(*this, id, *params);
    return {started ? Outcome::Kind::Started : Outcome::Kind::Answered, id.text(), !started};
  }
  Answer answer = handlers_.dispatch(*in.msg.Method, *params);
  bool failed = !answer;
  reply(id, std::move(answer));
  return {Outcome::Kind::Answered, id.text(), failed};
}

Task<std::optional<std::string>> Server::askClient(std::string_view method, json::Value params,
                                                   std::string_view during) {
  auto waiter = std::make_shared<Scheduler::ResponseWaiter>(scheduler_);
  std::int64_t id;
  std::string key;
  {
    std::lock_guard lock(mu);
    id = ++nextID;
    key = std::to_string(id);
    pending.emplace(key, waiter);
  }
  // The entry exists before the line is written, so an answer that comes back at once finds it.
  json::Value request = outgoing(method, std::move(params));
  request.set("id", json::Value::integer(id));
  send(request, during, true);
  std::optional<std::string> answer = co_await waiter->wait(Scheduler::Clock::now() + options_.answerTimeout);
  if (!answer) {
    std::lock_guard lock(mu);
    pending.erase(key);
  }
  co_return answer;
}

void Server::routeResponse(const message& msg, std::string_view line) {
  // Only an id written with exactly the digits of a request's id matches: a string "1001", 1001.0
  // or 1.001e3 do not.
  if (!msg.ID) return;
  std::string key = json::compact(*msg.ID);
  std::shared_ptr<Scheduler::ResponseWaiter> waiter;
  {
    std::lock_guard lock(mu);
    if (auto it = pending.find(key); it != pending.end()) {
      waiter = std::move(it->second);
      pending.erase(it);
    }
  }
  if (waiter) waiter->put(std::string(line));
}

}  // namespace mcpdemo
