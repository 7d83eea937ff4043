// Message intake and replies: readMessage classifies each line, Handle acts on it and says what it
// did; send and reply are the only way out.
#include "server/server.hpp"

#include <array>
#include <charconv>
#include <tuple>
#include <utility>
#include <vector>

#include "json/writer.hpp"
#include "server/identity.hpp"
#include "server/text.hpp"

namespace mcpdemo {

std::optional<message> decodeMessage(json::Valid text, const json::Members* top) {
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
  bool ok = top && top->of(text) ? json::decodeRecord(json::MemberReader(text, top), kFields, assign)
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

namespace {

// Writes a modern result: the result with "_meta" (the server's identity) and "resultType"
// ("complete" unless the result names its own). A result written by a tool as text gets the two
// members spliced around its own: its member names all sort between "_meta" and "resultType".
void writeModernResult(std::string& line, json::Value result) {
  if (result.kind() == json::Value::Kind::Encoded && result.text().size() >= 2 && result.text().front() == '{') {
    std::string_view members = std::string_view(result.text()).substr(1, result.text().size() - 2);
    line += R"({"_meta":)";
    line += resultMeta();
    if (!members.empty()) line += ',';
    line += members;
    line += R"(,"resultType":"complete"})";
    return;
  }
  if (!result.find("resultType")) result.set("resultType", json::Value::string("complete"));
  result.set("_meta", json::Value::encoded(resultMeta()));
  json::write(line, result);
}

}  // namespace

std::string errorLine(json::Valid id, const rpcError& error) {
  std::string line;
  line.reserve(128);
  line += R"({"error":{"code":)";
  line += std::to_string(error.Code);
  if (!error.Data.empty()) {
    line += R"(,"data":)";
    line += error.Data;
  }
  line += R"(,"message":)";
  json::writeString(line, error.Message);
  line += R"(},"id":)";
  json::writeRaw(line, id);
  line += R"(,"jsonrpc":"2.0"})";
  return line;
}

std::optional<std::int64_t> errorCodeOf(std::string_view line) {
  constexpr std::string_view kStart = R"({"error":{"code":)";
  if (!line.starts_with(kStart)) return std::nullopt;
  line.remove_prefix(kStart.size());
  std::int64_t code = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), code);
  if (ec != std::errc()) return std::nullopt;
  return code;
}

void Server::reply(json::Valid id, Answer answer, Era era) {
  // Every response passes here, so its envelope is written directly rather than built as a Value:
  // the members in sorted order, "error" or "result" around "id" and "jsonrpc".
  if (!answer) {
    out(Outgoing{errorLine(id, answer.error()), id.text(), true});
    return;
  }
  std::string line;
  // Room for the envelope and a result written already (a tool's, mostly), in one allocation.
  std::size_t known = answer->kind() == json::Value::Kind::Encoded ? answer->text().size() : 0;
  line.reserve(128 + id.text().size() + known + (era == Era::Modern ? resultMeta().size() : 0));
  line += R"({"id":)";
  json::writeRaw(line, id);
  line += R"(,"jsonrpc":"2.0","result":)";
  if (era == Era::Modern) {
    writeModernResult(line, std::move(*answer));
  } else {
    json::write(line, *answer);
  }
  line += '}';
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

// The members of a request's _meta that the core reads.
struct MetaMembers {
  std::optional<json::Valid> version, capabilities, level, progressToken;
};

constexpr std::string_view kCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";
constexpr std::string_view kLogLevelKey = "io.modelcontextprotocol/logLevel";

// One walk over _meta picks out the four members; of repeated names the last one counts.
MetaMembers metaMembers(std::optional<json::Valid> meta, const json::Members& noted) {
  MetaMembers found;
  if (!meta) return found;
  json::MemberReader members(*meta, &noted);
  std::string scratch;
  while (members.next()) {
    std::string_view name = members.name(scratch);
    if (name == revisionMetaKey) found.version = members.value();
    else if (name == kCapabilitiesKey) found.capabilities = members.value();
    else if (name == kLogLevelKey) found.level = members.value();
    else if (name == "progressToken") found.progressToken = members.value();
  }
  return found;
}

// The Context that a modern request's _meta asks for, or the error that answers it.
std::expected<Context, rpcError> contextOf(const MetaMembers& meta) {
  if (!meta.version) return std::unexpected(errors::missingMeta(revisionMetaKey));
  if (json::kindOf(*meta.version) != json::Value::Kind::String)
    return std::unexpected(errors::badMeta(revisionMetaKey, "a string"));
  std::string requested = json::decodeString(meta.version->text());
  if (requested != modernRevision) return std::unexpected(errors::unsupportedRevision(requested));
  if (!meta.capabilities) return std::unexpected(errors::missingMeta(kCapabilitiesKey));
  if (json::kindOf(*meta.capabilities) != json::Value::Kind::Object)
    return std::unexpected(errors::badMeta(kCapabilitiesKey, "an object"));
  Context context{Era::Modern, std::nullopt, json::findObject(*meta.capabilities, "roots").has_value()};
  if (meta.level) {
    std::optional<std::string> name = json::kindOf(*meta.level) == json::Value::Kind::String
                                          ? std::optional(json::decodeString(meta.level->text()))
                                          : std::nullopt;
    context.logLevel = name ? logLevelNamed(*name) : std::nullopt;
    if (!context.logLevel) return std::unexpected(errors::badMeta(kLogLevelKey, "a log level"));
  }
  return context;
}

// Reads the params of a request in one walk: notes their members (unless validation has: `noted`,
// and `notedMeta` for their _meta), and finds its _meta (of repeated names the last one counts, and
// a _meta that is no object counts as absent) and its progress token. Then decides its era: modern
// when its _meta names a revision, or when the transport or the method says so. A modern one gets
// its _meta, the Context it asks for and the member that names what it acts on.
void readParams(Inbound& in, bool modern, const json::Members& noted, const json::Members& notedMeta) {
  const message& msg = in.msg;
  json::Valid params = msg.Params.value_or(json::Valid::emptyObject());
  if (noted.of(params)) in.params = noted;
  else if (msg.Params) json::note(params, in.params);
  std::string_view naming = namingMember(*msg.Method);
  std::optional<json::Valid> meta, named;
  json::MemberReader members(params, &in.params);
  std::string scratch;
  while (members.next()) {
    std::string_view name = members.name(scratch);
    json::Valid value = members.value();
    if (name == "_meta") meta = json::kindOf(value) == json::Value::Kind::Object ? std::optional(value) : std::nullopt;
    else if (!naming.empty() && name == naming) named = value;
  }
  MetaMembers found = metaMembers(meta, notedMeta);
  if (found.progressToken && json::kindOf(*found.progressToken) != json::Value::Kind::Null)
    in.progressToken = found.progressToken;
  if (!modern && !found.version && *msg.Method != "server/discover") return;
  in.era = Era::Modern;
  in.meta = meta;
  in.context = contextOf(found);
  in.named = named;
}

}  // namespace

void Server::notify(std::string_view method, json::Value params, std::string_view during) {
  send(outgoing(method, std::move(params)), during);
}

std::string_view namingMember(std::string_view method) {
  if (method == "tools/call" || method == "prompts/get") return "name";
  if (method == "resources/read") return "uri";
  return {};
}

Inbound readMessage(std::string_view line, bool modern) {
  using enum Inbound::Kind;
  std::string_view text = trim(line);
  if (text.empty()) return {Blank, false, text, {}};
  // Its members, its params' and their _meta's are noted as it is validated: all are read.
  json::Notes notes;
  notes.path[0].name = "params";
  notes.path[1].name = "_meta";
  std::optional<json::Valid> valid = json::validate(text, &notes);
  if (!valid) return {Invalid, false, text, {}};
  std::optional<message> msg = decodeMessage(*valid, &notes.top);
  if (!msg) return {Invalid, true, text, {}};
  Inbound::Kind kind = !msg->Method ? Response
                       : !msg->ID || json::kindOf(*msg->ID) == json::Value::Kind::Null ? Notification
                                                                                       : Request;
  Inbound in{kind, true, text, std::move(*msg)};
  if (kind == Request) {
    readParams(in, modern, notes.path[0].members, notes.path[1].members);
    if (*in.msg.Method == "tools/call") in.role = Inbound::Role::StartsCall;
    else if (*in.msg.Method == "initialize" && in.era == Era::Legacy) in.role = Inbound::Role::OpensSession;
    else if (*in.msg.Method == "subscriptions/listen" && in.era == Era::Modern) in.role = Inbound::Role::Listens;
  } else if (kind == Notification && *in.msg.Method == "notifications/initialized") {
    in.role = Inbound::Role::Initialized;
  }
  return in;
}

Outcome Server::Handle(const Inbound& in) {
  using enum Inbound::Kind;
  switch (in.kind) {
    case Blank: return {Outcome::Kind::Skipped, {}, false};
    case Invalid:
      reply(json::Valid::null(), std::unexpected(in.isJson ? errors::notAnObject() : errors::parseError()));
      return {Outcome::Kind::Invalid, {}, false};
    case Notification:
      if (*in.msg.Method == "notifications/cancelled") cancelCall(in.msg.Params);
      return {Outcome::Kind::Notification, {}, false};
    case Response:
      routeResponse(in.msg, in.text);
      return {Outcome::Kind::Response, {}, false};
    case Request: return handleRequest(in);
  }
  return {Outcome::Kind::Skipped, {}, false};
}

Outcome Server::handleRequest(const Inbound& in) {
  json::Valid id = *in.msg.ID;
  auto fail = [&](rpcError error) -> Outcome {
    reply(id, std::unexpected(std::move(error)));
    return {Outcome::Kind::Answered, id.text(), true};
  };
  std::optional<json::Valid> params = decodeObject(in.msg.Params);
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
  Answer answer = handlers_.dispatch(*in.msg.Method, *params, context);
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

std::optional<LogLevel> logLevelNamed(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kNames = {"debug", "info",     "notice", "warning",
                                                             "error", "critical", "alert",  "emergency"};
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == name) return static_cast<LogLevel>(i);
  return std::nullopt;
}

void Cancellation::cancel() {
  std::shared_ptr<Scheduler::ResponseWaiter> pausing;
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    pausing = std::move(pausing_);
  }
  if (pausing) pausing->put({});
}

bool Cancellation::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

Task<bool> Cancellation::pause(Scheduler& scheduler, std::chrono::nanoseconds d) {
  auto waiter = std::make_shared<Scheduler::ResponseWaiter>(scheduler);
  {
    std::lock_guard lock(mu_);
    if (cancelled_) co_return true;
    pausing_ = waiter;
  }
  // A cancel that comes between here and the wait finds the waiter: its answer is there, and the
  // wait continues at once.
  std::optional<std::string> cancelled = co_await waiter->wait(Scheduler::Clock::now() + d);
  {
    std::lock_guard lock(mu_);
    pausing_.reset();
  }
  co_return cancelled.has_value();
}

Server::InFlight::InFlight(Server& server, std::string key)
    : server_(server), key_(std::move(key)), cancellation_(std::make_shared<Cancellation>()) {
  // A second call under an id still in flight (a client's fault) takes the entry over: a cancel
  // naming the id ends the newer one.
  std::lock_guard lock(server_.mu);
  server_.inFlight.insert_or_assign(key_, cancellation_);
}

Server::InFlight::~InFlight() {
  std::lock_guard lock(server_.mu);
  if (auto it = server_.inFlight.find(key_); it != server_.inFlight.end() && it->second == cancellation_)
    server_.inFlight.erase(it);
}

void Server::cancelCall(std::optional<json::Valid> params) {
  std::optional<json::Valid> object = decodeObject(params);
  std::optional<json::Valid> requestID = object ? json::find(*object, "requestId") : std::nullopt;
  if (requestID) cancel(json::compact(*requestID));
}

void Server::cancel(std::string_view key) {
  std::shared_ptr<Cancellation> cancellation;
  {
    std::lock_guard lock(mu);
    if (auto it = inFlight.find(std::string(key)); it != inFlight.end()) cancellation = it->second;
  }
  if (cancellation) cancellation->cancel();
}

void Server::endCalls() {
  std::vector<std::shared_ptr<Cancellation>> calls;
  {
    std::lock_guard lock(mu);
    calls.reserve(inFlight.size());
    for (const auto& [key, cancellation] : inFlight) calls.push_back(cancellation);
  }
  // Cancelled outside the lock: a cancel wakes a pause, which may run at once and leave the table.
  for (const auto& cancellation : calls) cancellation->cancel();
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
